import { makeElement } from '../dom.js';

export function historyView(ctx) {
  return { el: makeElement('div', { class: 'view__head' }) };
}
