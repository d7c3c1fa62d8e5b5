// One toast at a time: a new one replaces the one on screen at once and
// stays its own full time.
import { makeElement } from './dom.js';

export const TOAST_MS = 6000;

// While a toast shows, --toast-room on the root holds how far it reaches up
// from the window's bottom edge, so a screen can keep its last line clear of
// it (the live screen's transcript does).
export const ROOM_PROPERTY = '--toast-room';

export function createToaster(doc = document, timers = globalThis) {
  let timer = null;
  let shown = null;
  const root = doc.documentElement;
  const measure = () => {
    if (!shown) return;
    // The layout box, not the drawn one: the entry animation scales it.
    const room = Math.ceil((doc.defaultView?.innerHeight ?? 0) - shown.offsetTop);
    root.style.setProperty(ROOM_PROPERTY, `${Math.max(0, room)}px`);
  };
  // A narrower window wraps the text onto more lines.
  doc.defaultView?.addEventListener('resize', measure);
  return function toast(text) {
    doc.querySelector('.toast')?.remove();
    const el = makeElement('div', { class: 'toast', role: 'status' }, String(text));
    doc.body.append(el);
    shown = el;
    measure();
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      timer = null;
      shown = null;
      el.remove();
      root.style.removeProperty(ROOM_PROPERTY);
    }, TOAST_MS);
    return el;
  };
}
