// The element builder and the redraw helpers: screens build plain DOM and
// replace it whole when they draw again.

export function makeElement(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') el.className = String(value);
    else el.setAttribute(key, String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
}

// Redraws el with fill() and keeps the enclosing view's scroll position, so a
// list that changes under the user does not jump back to the top.
export function rerender(el, fill) {
  const view = el.closest('.view');
  const top = view ? view.scrollTop : 0;
  clear(el);
  fill();
  if (view && top > 0) view.scrollTop = top;
}

// Runs action when Enter is pressed in el (a text field submits its form).
export function onEnter(el, action) {
  el.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      action();
    }
  });
}
