import { makeElement } from '../dom.js';

export function liveView(ctx) {
  return { el: makeElement('div', { class: 'view__head' }) };
}
