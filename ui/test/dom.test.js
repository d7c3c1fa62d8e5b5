import { describe, expect, test } from 'vitest';
import { clear, makeElement, rerender } from '../src/dom.js';

describe('makeElement', () => {
  test('sets class, stringifies attributes and skips empty values', () => {
    const el = makeElement('button', {
      class: 'btn btn--small',
      type: 'button',
      'aria-pressed': true,
      'data-count': 3,
      hidden: false,
      title: null,
      'aria-label': undefined,
    });
    expect(el.tagName).toBe('BUTTON');
    expect(el.className).toBe('btn btn--small');
    expect(el.getAttribute('aria-pressed')).toBe('true');
    expect(el.getAttribute('data-count')).toBe('3');
    for (const name of ['hidden', 'title', 'aria-label']) expect(el.hasAttribute(name)).toBe(false);
  });

  test('appends strings as text and nodes as they are, skipping empty children', () => {
    const child = makeElement('span', {}, 'inner');
    const el = makeElement('p', undefined, 'a <b>', null, child, false, undefined, 'z');
    expect(el.childNodes).toHaveLength(3);
    expect(el.childNodes[0].nodeType).toBe(Node.TEXT_NODE);
    expect(el.childNodes[0].textContent).toBe('a <b>');
    expect(el.childNodes[1]).toBe(child);
    expect(el.innerHTML).toBe('a &lt;b&gt;<span>inner</span>z');
  });
});

describe('clear and rerender', () => {
  test('clear removes every child', () => {
    const el = makeElement('div', {}, 'x', makeElement('i'), makeElement('b'));
    clear(el);
    expect(el.childNodes).toHaveLength(0);
  });

  test('rerender keeps the enclosing view scrolled where it was', () => {
    const inner = makeElement('div', {}, 'old');
    const view = makeElement('main', { class: 'view view--scroll' }, makeElement('section', {}, inner));
    document.body.append(view);
    view.scrollTop = 240;
    let sawEmpty = false;
    rerender(inner, () => {
      sawEmpty = inner.childNodes.length === 0;
      // A redraw that resets the scroll, as replacing tall content does.
      view.scrollTop = 0;
      inner.append('new');
    });
    expect(sawEmpty).toBe(true);
    expect(inner.textContent).toBe('new');
    expect(view.scrollTop).toBe(240);
    view.remove();
  });

  test('rerender works on an element outside any view and on the view itself', () => {
    const loose = makeElement('div', {}, 'a');
    rerender(loose, () => loose.append('b'));
    expect(loose.textContent).toBe('b');

    const view = makeElement('main', { class: 'view' }, 'a');
    rerender(view, () => view.append('c'));
    expect(view.textContent).toBe('c');
    expect(view.scrollTop).toBe(0);
  });
});
