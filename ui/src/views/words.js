import { makeElement } from '../dom.js';

export function wordsView(ctx) {
  return { el: makeElement('div', { class: 'view__head' }) };
}
