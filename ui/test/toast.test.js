import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createToaster } from '../src/toast.js';

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  const shown = () => [...document.querySelectorAll('.toast')].map((t) => t.textContent);

  test('shows the text as a status and removes it after 6 s', () => {
    const toast = createToaster(document);
    toast('No session is running.');
    const el = document.querySelector('.toast');
    expect(el.getAttribute('role')).toBe('status');
    expect(shown()).toEqual(['No session is running.']);
    vi.advanceTimersByTime(5999);
    expect(shown()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(shown()).toEqual([]);
  });

  test('a new toast replaces the shown one and stays its own full time', () => {
    const toast = createToaster(document);
    toast('first');
    vi.advanceTimersByTime(4000);
    toast('second');
    expect(shown()).toEqual(['second']);
    // The first toast's removal would have fired here; it must not take the second.
    vi.advanceTimersByTime(2500);
    expect(shown()).toEqual(['second']);
    vi.advanceTimersByTime(6000 - 2500);
    expect(shown()).toEqual([]);
  });

  test('text that looks like markup is shown as text', () => {
    createToaster(document)('<img src=x onerror=alert(1)>');
    expect(document.querySelector('.toast img')).toBeNull();
    expect(shown()).toEqual(['<img src=x onerror=alert(1)>']);
  });

  test('while a toast shows, the root tells how far up it reaches; the property goes with it', () => {
    const toast = createToaster(document);
    const root = document.documentElement;
    const el = toast('Saved.');
    // jsdom lays nothing out: offsetTop is 0, so the toast reaches the top.
    expect(root.style.getPropertyValue('--toast-room')).toBe(`${innerHeight - el.offsetTop}px`);
    vi.advanceTimersByTime(4000);
    toast('again');
    vi.advanceTimersByTime(2500);
    expect(root.style.getPropertyValue('--toast-room')).not.toBe('');
    vi.advanceTimersByTime(3500);
    expect(root.style.getPropertyValue('--toast-room')).toBe('');
  });
});
