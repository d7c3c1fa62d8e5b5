import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  barHeight,
  counterNote,
  foldTranscript,
  liveHeading,
  liveView,
  POLL_MS,
  pushLevel,
  stopMessage,
  waveBars,
} from '../src/views/live.js';
import { defaultSettings, fakeClient } from './helpers.js';

const ready = { modelInstalled: true, model: 'base', hasMicrophone: true };
const snap = (over = {}) => ({
  name: 'Standup',
  elapsedSecs: 67,
  total: 0,
  top: [],
  listening: true,
  device: 'USB Mic',
  level: 0,
  vsYesterday: 0,
  ...over,
});
const seg = (text, tile = false) => ({ text, tile });

describe('pure parts', () => {
  test.each([
    ['listening wins', snap(), { ...ready, hasMicrophone: false }, 'Listening', 'Standup · 1:07 elapsed'],
    ['no mic, no model', null, { modelInstalled: false, model: 'base', hasMicrophone: false }, 'No mic', "Your computer isn't reporting an input device."],
    ['no model', null, { ...ready, modelInstalled: false }, 'Almost', "One download and you're set."],
    ['ready', null, ready, 'Ready', 'Name it if you like, then start talking.'],
    ['ended session', snap({ listening: false }), ready, 'Ready', 'Name it if you like, then start talking.'],
  ])('heading: %s', (_, session, readiness, title, subtitle) => {
    expect(liveHeading(session, readiness)).toEqual({ title, subtitle });
  });

  test.each([
    [0, 5, 'Clean so far. Suspicious.'],
    [0, -3, 'Clean so far. Suspicious.'],
    [4, 1, '1 more than yesterday.'],
    [4, 3, '3 more than yesterday.'],
    [1, -2, '2 fewer than yesterday.'],
    [2, 0, 'Dead level with yesterday.'],
  ])('counter note for total %s, vs %s', (total, vs, text) => {
    expect(counterNote(total, vs)).toBe(text);
  });

  test.each([
    [{ total: 1, elapsedSecs: 42 }, "1 slip in 0:42. It's on your record."],
    [{ total: 3, elapsedSecs: 600 }, "3 slips in 10:00. It's on your record."],
    [{ total: 0, elapsedSecs: 3725 }, 'Clean session — 1:02:05 without a slip.'],
  ])('stop message %#', (snapshot, text) => {
    expect(stopMessage(snapshot)).toBe(text);
  });

  test.each([
    [0, 4],
    [0.01, 9],
    [0.1, 21],
    [0.390625, 38],
    [0.9, 38],
    [-1, 4],
  ])('bar height at level %s is %s px', (level, px) => {
    expect(barHeight(level)).toBe(px);
  });

  test('peak marks follow the largest level above the threshold, ties included', () => {
    const peaks = (h) => waveBars(h).map((b) => b.peak);
    expect(peaks([0, 0.3, 0.1, 0.3, 0, 0, 0])).toEqual([false, true, false, true, false, false, false]);
    expect(peaks([0.02, 0.01, 0, 0, 0, 0, 0.02])).toEqual(new Array(7).fill(false));
    expect(peaks(new Array(7).fill(0))).toEqual(new Array(7).fill(false));
    expect(peaks([0, 0, 0, 0, 0, 0, 0.021])).toEqual([false, false, false, false, false, false, true]);
  });

  test('the level history keeps the newest seven', () => {
    let h = new Array(7).fill(0);
    for (let i = 1; i <= 9; i++) h = pushLevel(h, i / 10);
    expect(h).toEqual([0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]);
  });

  test('transcript folding: eight lines at most, empty commits add nothing, commits clear the interim', () => {
    let state = { lines: [], interim: [] };
    state = foldTranscript(state.lines, state.interim, { interim: [seg('hel')], committed: null });
    expect(state).toEqual({ lines: [], interim: [seg('hel')] });
    for (let i = 1; i <= 9; i++) {
      state = foldTranscript(state.lines, state.interim, { interim: [], committed: [seg(`line ${i}`)] });
    }
    expect(state.lines.map((l) => l[0].text)).toEqual(['line 2', 'line 3', 'line 4', 'line 5', 'line 6', 'line 7', 'line 8', 'line 9']);
    expect(state.interim).toEqual([]);
    const before = state.lines;
    state = foldTranscript(state.lines, [seg('x')], { interim: null, committed: [] });
    expect(state.lines).toBe(before);
    expect(state.interim).toEqual([seg('x')]);
  });
});

// A context like the shell's, with state the view reads at each use.
function fakeContext({ session = null, readiness = ready, settings = defaultSettings() } = {}) {
  const ctx = {
    session,
    readiness,
    settings,
    toast: vi.fn(),
    go: vi.fn(),
    setSession: vi.fn((s) => {
      ctx.session = s ?? null;
    }),
  };
  return ctx;
}

function mount(ctxOptions, answers) {
  const ctx = fakeContext(ctxOptions);
  const client = fakeClient(answers);
  const view = liveView(ctx, client);
  document.body.append(view.el);
  view.mounted();
  const q = (sel) => view.el.querySelector(sel);
  const texts = (sel) => [...view.el.querySelectorAll(sel)].map((e) => e.textContent);
  return { ctx, client, view, q, texts };
}

describe('live screen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  test('ready: start group, hidden-free transcript hint, empty rail, focus in the name field', () => {
    const { q, texts } = mount();
    expect(q('.page-title').textContent).toBe('Ready');
    expect(q('.live__controls #session-name')).not.toBeNull();
    expect(q('#session-name').getAttribute('maxlength')).toBe('60');
    expect(document.activeElement).toBe(q('#session-name'));
    expect(texts('.transcript__off')).toEqual([
      'Start a session and this fills up as you talk. It is never saved, and it clears itself the moment you stop.',
    ]);
    expect(q('.counter__figure').textContent).toBe('0');
    expect(texts('.hits .empty')).toEqual(['Nothing yet.']);
    expect(q('.bleeped')).toBeNull();
  });

  test.each([
    ['no model', { ...ready, modelInstalled: false }, 'Almost', false],
    ['no model, no mic', { modelInstalled: false, model: 'small', hasMicrophone: false }, 'No mic', false],
    ['no mic but a model', { ...ready, hasMicrophone: false }, 'No mic', true],
  ])('%s', (_, readiness, title, startOffered) => {
    const { q, ctx } = mount({ readiness });
    expect(q('.page-title').textContent).toBe(title);
    expect(Boolean(q('.session-start'))).toBe(startOffered);
    const gate = q('.live .gate');
    expect(Boolean(gate)).toBe(!readiness.modelInstalled);
    if (gate) {
      expect(q('.transcript')).toBeNull();
      expect(q('.live').style.gridTemplateColumns).toBe('minmax(0,1fr)');
      expect(gate.querySelector('.note').textContent).toBe(
        `Pick a size in Settings — the ${readiness.model} model is selected.`,
      );
      gate.querySelector('button').click();
      expect(ctx.go).toHaveBeenCalledWith('settings');
    }
  });

  test('start: sends the name as typed, shows Listening and polls; a failure toasts and re-enables', async () => {
    const { q, client, ctx, view } = mount(undefined, {
      startSession: (name) => (name === 'dup' ? new Error('A session is already running.') : snap({ name: name.trim(), elapsedSecs: 0 })),
      sessionSnapshot: () => snap({ elapsedSecs: 3, total: 2, level: 0.5 }),
    });
    q('#session-name').value = 'dup';
    q('.session-start .btn').click();
    expect(q('.session-start .btn').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.toast).toHaveBeenCalledWith('A session is already running.');
    expect(q('.session-start .btn').disabled).toBe(false);

    q('#session-name').value = '  Morning call  ';
    q('#session-name').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await vi.advanceTimersByTimeAsync(0);
    expect(client.startSession).toHaveBeenLastCalledWith('  Morning call  ');
    expect(q('.page-title').textContent).toBe('Listening');
    expect(q('.view__head p').textContent).toBe('Morning call · 0:00 elapsed');
    expect(q('.wave')).not.toBeNull();
    expect(q('.transcript__listening').textContent).toBe('still listening…');

    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(client.sessionSnapshot).toHaveBeenCalledTimes(1);
    expect(q('.view__head p').textContent).toBe('Standup · 0:03 elapsed');
    expect(q('.counter__figure').textContent).toBe('2');
    // The poll touches the figure only: the note waits for the next rail render.
    expect(q('.counter__note').textContent).toBe('Clean so far. Suspicious.');
    const bars = [...q('.wave').children];
    expect(bars.at(-1).style.height).toBe('38px');
    expect(bars.at(-1).classList.contains('wave--peak')).toBe(true);
    view.unmount();
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(client.sessionSnapshot).toHaveBeenCalledTimes(1);
  });

  test('a poll answered null ends listening; a late answer after stop is dropped', async () => {
    let answer = snap();
    let release;
    const { q, ctx, client } = mount({ session: snap() }, {
      sessionSnapshot: () => answer,
      stopSession: () => snap({ listening: false, total: 1, elapsedSecs: 42 }),
    });
    expect(q('.page-title').textContent).toBe('Listening');
    // A tick whose answer arrives only after Stop has finished.
    client.sessionSnapshot.mockImplementationOnce(() => new Promise((r) => (release = r)));
    await vi.advanceTimersByTimeAsync(POLL_MS);
    q('.live__controls .btn').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.toast).toHaveBeenCalledWith("1 slip in 0:42. It's on your record.");
    expect(ctx.session).toBeNull();
    release(snap({ total: 9 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.session).toBeNull();
    expect(q('.page-title').textContent).toBe('Ready');

    // Mounting with a session that ended meanwhile: Listening until the first tick.
    document.body.innerHTML = '';
    answer = null;
    const again = mount({ session: snap() }, { sessionSnapshot: () => answer });
    expect(again.q('.page-title').textContent).toBe('Listening');
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(again.q('.page-title').textContent).toBe('Ready');
    expect(again.ctx.setSession).toHaveBeenLastCalledWith(null);
  });

  test('transcript events draw lines with tiles; hidden transcript still collects', () => {
    const { view, q, texts, ctx } = mount({ session: snap() }, { sessionSnapshot: () => snap() });
    view.onTranscript({ interim: [], committed: [seg('well '), seg('D***', true), seg(' it')] });
    view.onTranscript({ interim: [seg('and then')], committed: null });
    expect(q('.transcript p').innerHTML).toBe('well <span class="tile">D***</span> it');
    expect(texts('.transcript__now')).toEqual(['and then']);

    ctx.settings = { ...defaultSettings(), showTranscript: false };
    view.onTranscript({ interim: [], committed: [seg('secret line')] });
    // Not redrawn while hidden...
    expect(texts('.transcript p')).toEqual(['well D*** it', 'and then']);
    ctx.settings = defaultSettings();
    view.onTranscript({ interim: null, committed: null });
    // ...but kept: it shows at the next draw.
    expect(texts('.transcript p')).toEqual(['well D*** it', 'secret line']);

    ctx.settings = { ...defaultSettings(), showTranscript: false };
    view.mounted();
    expect(texts('.transcript__off')[0]).toMatch(/^The transcript is hidden in Settings\./);
    view.unmount();
  });

  test('slip card: fair enough forgets it locally, not a swear dismisses through the back end', async () => {
    const { view, q, ctx, client } = mount({ session: snap({ total: 2 }) }, {
      sessionSnapshot: () => snap(),
      dismissSlip: (phrase) => (phrase === 'shiitake' ? new Error('That one is not in this session.') : snap({ total: 1 })),
    });
    const slip = (phrase) => ({ censored: 'D***', tier: 'mild', phrase, total: 2, top: [{ censored: 'D***', count: 2 }] });
    ctx.session = snap({ total: 2, top: slip('damn').top });
    view.onSlip(slip('damn'));
    expect(q('.bleeped').getAttribute('role')).toBe('status');
    expect(q('.bleeped').textContent).not.toContain('D***');
    expect(q('.hits__row').textContent).toBe('D***2');
    q('.bleeped__yes').click();
    expect(q('.bleeped')).toBeNull();
    expect(client.calls).toEqual([]);

    view.onSlip(slip('shiitake'));
    q('.bleeped__no').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(ctx.toast).toHaveBeenLastCalledWith('That one is not in this session.');
    expect(q('.bleeped')).not.toBeNull();

    view.onSlip(slip('damn'));
    q('.bleeped__no').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(client.dismissSlip).toHaveBeenLastCalledWith('damn');
    expect(ctx.toast).toHaveBeenLastCalledWith("Taken off the count. It won't trip on that again.");
    expect(q('.bleeped')).toBeNull();
    expect(q('.counter__figure').textContent).toBe('1');
    view.unmount();
  });

  test('stopped clears the transcript but keeps the slip card', () => {
    const { view, q, ctx } = mount({ session: snap({ total: 1 }) }, { sessionSnapshot: () => snap() });
    view.onTranscript({ interim: [], committed: [seg('hello')] });
    view.onSlip({ censored: 'D***', tier: 'mild', phrase: 'damn', total: 1, top: [] });
    view.onStopped();
    expect(ctx.session).toBeNull();
    expect(q('.page-title').textContent).toBe('Ready');
    expect(q('.transcript__off')).not.toBeNull();
    expect(q('.bleeped')).not.toBeNull();
  });
});
