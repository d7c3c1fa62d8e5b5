import { afterEach, describe, expect, test, vi } from 'vitest';
import { allowLists, chipTitle, wordsView } from '../src/views/words.js';
import { fakeClient, flush } from './helpers.js';

const word = (phrase, censored, enabled = true, custom = false) => ({ phrase, censored, enabled, custom });
const listView = (over = {}) => ({
  tiers: [
    { tier: 'mild', label: 'Mild', blurb: 'Gentle.', enabled: true, words: [word('damn', 'D***'), word('heck', 'H***', false), word('frick', 'F****', true, true)] },
    { tier: 'strong', label: 'Strong', blurb: 'Bleeped on TV.', enabled: false, words: [word('shit', 'S***')] },
    { tier: 'slur', label: 'Slurs', blurb: 'Off.', enabled: false, words: [] },
  ],
  allowed: ['assassin', 'classic', 'Zed', 'apple', 'shift'],
  userAllowed: ['shift', 'Zed', 'apple'],
  ...over,
});

describe('pure parts', () => {
  test('allow lists: own entries by character code, the rest in the given order', () => {
    expect(allowLists(listView())).toEqual({ mine: ['Zed', 'apple', 'shift'], builtInText: 'assassin, classic' });
    expect(allowLists({ allowed: ['a'], userAllowed: ['a'] }).builtInText).toBe('None.');
    const view = listView();
    allowLists(view);
    expect(view.userAllowed).toEqual(['shift', 'Zed', 'apple']);
  });

  test.each([
    [word('frick', 'F****', true, true), 'Delete this word'],
    [word('damn', 'D***', true, false), 'Stop counting this'],
    [word('damn', 'D***', false, false), 'Count this again'],
    [word('frick', 'F****', false, true), 'Count this again'],
  ])('chip title %#', (w, title) => expect(chipTitle(w)).toBe(title));
});

function mount(answers) {
  const ctx = { toast: vi.fn() };
  const client = fakeClient(answers);
  const view = wordsView(ctx, client);
  document.body.append(view.el);
  const ready = view.mounted();
  const q = (sel) => view.el.querySelector(sel);
  const qa = (sel) => [...view.el.querySelectorAll(sel)];
  return { ctx, client, view, q, qa, ready };
}

const addField = (q) => q('input[aria-label="Word to add"]');
const ignoreField = (q) => q('input[aria-label="Word to ignore"]');

describe('word list screen', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  test('draws tiers, chips, notes and the allow section', async () => {
    const { q, qa, ready } = mount({ wordList: listView() });
    expect(q('.words').textContent).toBe('Reading the word list…');
    await ready;
    expect(qa('.tier h3').map((h) => h.textContent)).toEqual(['Mild', 'Strong', 'Slurs', 'Add your own', 'Never count these']);
    expect(qa('.tier .switch').map((s) => s.getAttribute('aria-checked'))).toEqual(['true', 'false', 'false']);
    const mild = qa('.tier')[0];
    expect([...mild.querySelectorAll('.chip')].map((c) => [c.querySelector('.tile').textContent, c.dataset.off, c.querySelector('.chip__x').textContent])).toEqual([
      ['D***', 'false', '×'],
      ['H***', 'true', '+'],
      ['F****', 'false', '×'],
    ]);
    expect(mild.querySelector('.note')).toBeNull();
    expect(qa('.tier')[1].querySelector('.note').textContent).toBe('Switched off — nothing in here will beep.');
    expect(qa('.tier')[2].querySelector('.empty').textContent).toBe('Nothing in here yet. Add one below.');
    expect(q('select[aria-label="Which tier"]').value).toBe('strong');
    expect(qa('.allowed .chip').map((c) => c.firstChild.textContent)).toEqual(['Zed', 'apple', 'shift']);
    expect(q('details .note').textContent).toBe('assassin, classic');
  });

  test('the words toggle switches every chip between tile and clear text, sending nothing', async () => {
    const { q, qa, ready, client } = mount({ wordList: listView() });
    await ready;
    q('.view__head .pill').click();
    expect(q('.view__head .pill').getAttribute('aria-pressed')).toBe('true');
    expect(q('.view__head .pill').textContent).toBe('Hide the words');
    expect(qa('.tier__grid .tile')).toHaveLength(0);
    expect(qa('.chip__plain').map((c) => c.textContent)).toEqual(['damn', 'heck', 'frick', 'shit']);
    q('.view__head .pill').click();
    expect(qa('.chip__plain')).toHaveLength(0);
    expect(q('.view__head .pill').textContent).toBe('Show the words');
    expect(client.calls.map((c) => c[0])).toEqual(['wordList']);
  });

  test('switches send the opposite state; the answer is drawn', async () => {
    const after = listView({ tiers: [{ ...listView().tiers[0], enabled: false }] });
    const { q, qa, ready, client } = mount({ wordList: listView(), setTierEnabled: after, setWordEnabled: after });
    await ready;
    qa('.tier .switch')[1].click();
    expect(client.setTierEnabled).toHaveBeenCalledWith('strong', true);
    qa('.chip__x')[1].click();
    expect(client.setWordEnabled).toHaveBeenCalledWith('heck', true);
    qa('.chip__x')[0].click();
    expect(client.setWordEnabled).toHaveBeenLastCalledWith('damn', false);
    await flush();
    expect(qa('.tier h3').map((h) => h.textContent)).toEqual(['Mild', 'Add your own', 'Never count these']);
    expect(q('.tier .note').textContent).toBe('Switched off — nothing in here will beep.');
  });

  test('add trims, keeps the tier choice, empties and focuses the field; blanks send nothing', async () => {
    const { q, ready, client } = mount({
      wordList: listView(),
      addWord: (phrase) => (phrase === 'dup' ? new Error("That one's already on the list.") : listView()),
    });
    await ready;
    addField(q).value = '   ';
    q('.adder .btn--primary').click();
    expect(client.addWord).not.toHaveBeenCalled();

    q('select[aria-label="Which tier"]').value = 'blasphemy';
    q('select[aria-label="Which tier"]').dispatchEvent(new Event('change'));
    addField(q).value = ' dup ';
    addField(q).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await flush();
    expect(client.addWord).toHaveBeenCalledWith('dup', 'blasphemy');
    expect(addField(q).value).toBe(' dup ');

    addField(q).value = '  oh my  ';
    q('.adder .btn--primary').click();
    await flush();
    expect(client.addWord).toHaveBeenLastCalledWith('oh my', 'blasphemy');
    expect(addField(q).value).toBe('');
    expect(document.activeElement).toBe(addField(q));
    expect(q('select[aria-label="Which tier"]').value).toBe('blasphemy');
  });

  test('ignore and un-ignore', async () => {
    const { q, qa, ready, client, ctx } = mount({
      wordList: listView(),
      allowWord: (p) => (p === 'x' ? new Error("That's too short to match anything useful.") : listView({ userAllowed: ['shift'] })),
      unallowWord: listView({ userAllowed: [] }),
    });
    await ready;
    ignoreField(q).value = '  ';
    ignoreField(q).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(client.allowWord).not.toHaveBeenCalled();
    ignoreField(q).value = ' x ';
    q('.allowed + .adder .btn').click();
    await flush();
    expect(ctx.toast).toHaveBeenCalledWith("That's too short to match anything useful.");
    expect(ignoreField(q).value).toBe(' x ');
    ignoreField(q).value = 'shiitake ';
    q('.allowed + .adder .btn').click();
    await flush();
    expect(client.allowWord).toHaveBeenLastCalledWith('shiitake');
    expect(ignoreField(q).value).toBe('');
    qa('.allowed .chip__x')[0].click();
    await flush();
    expect(client.unallowWord).toHaveBeenCalledWith('shift');
    expect(q('.allowed .empty').textContent).toBe("You haven't added any yet.");
  });

  test('a failed first fetch toasts and stays on the loading note', async () => {
    const { q, ready, ctx } = mount({ wordList: new Error('Could not read the word list') });
    await ready;
    expect(ctx.toast).toHaveBeenCalledWith('Could not read the word list');
    expect(q('.words').textContent).toBe('Reading the word list…');
  });
});
