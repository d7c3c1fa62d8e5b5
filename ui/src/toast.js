// One toast at a time: a new one replaces the one on screen at once and
// stays its own full time.
import { makeElement } from './dom.js';

export const TOAST_MS = 6000;

export function createToaster(doc = document, timers = globalThis) {
  let timer = null;
  return function toast(text) {
    doc.querySelector('.toast')?.remove();
    const el = makeElement('div', { class: 'toast', role: 'status' }, String(text));
    doc.body.append(el);
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      timer = null;
      el.remove();
    }, TOAST_MS);
    return el;
  };
}
