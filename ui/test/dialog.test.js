import { afterEach, describe, expect, test } from 'vitest';
import { confirmDialog, promptDialog } from '../src/dialog.js';

const key = (k) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

afterEach(() => {
  document.body.innerHTML = '';
});

describe('confirmDialog', () => {
  test.each([
    ['the yes button', () => document.querySelector('.dialog__yes').click(), true],
    ['the no button', () => document.querySelector('.dialog__no').click(), false],
    ['Escape', () => key('Escape'), false],
    ['a click outside', () => document.querySelector('.dialog-backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
  ])('answers through %s and goes away', async (_, act, answer) => {
    const pending = confirmDialog('Delete this model? You can download it again later.');
    expect(document.querySelector('.dialog__text').textContent).toBe('Delete this model? You can download it again later.');
    // The safe answer holds the focus.
    expect(document.activeElement).toBe(document.querySelector('.dialog__no'));
    act();
    await expect(pending).resolves.toBe(answer);
    expect(document.querySelector('.dialog-backdrop')).toBeNull();
  });

  test('a second question cancels the first', async () => {
    const first = confirmDialog('one?');
    const second = confirmDialog('two?');
    await expect(first).resolves.toBe(false);
    expect(document.querySelectorAll('.dialog')).toHaveLength(1);
    document.querySelector('.dialog__yes').click();
    await expect(second).resolves.toBe(true);
  });
});

describe('promptDialog', () => {
  test('prefills, answers the text on Enter or OK, null on cancel', async () => {
    let pending = promptDialog('Call it what?', 'Standup');
    const input = document.querySelector('.dialog__input');
    expect(input.value).toBe('Standup');
    expect(document.activeElement).toBe(input);
    input.value = 'Retro';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await expect(pending).resolves.toBe('Retro');

    pending = promptDialog('Call it what?', 'Standup');
    document.querySelector('.dialog__yes').click();
    await expect(pending).resolves.toBe('Standup');

    pending = promptDialog('Call it what?', 'Standup');
    key('Escape');
    await expect(pending).resolves.toBeNull();
  });
});
