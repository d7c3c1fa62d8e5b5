import { makeElement } from '../dom.js';

export function settingsView(ctx) {
  return { el: makeElement('div', { class: 'view__head' }) };
}
