import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  autoBoost,
  boostLabel,
  controlKey,
  createCarry,
  DOWNLOAD_POLL_MS,
  fileName,
  gapLabel,
  LEVEL_POLL_MS,
  lengthLabel,
  levelVerdict,
  meterLook,
  settingsView,
  volumeLabel,
} from '../src/views/settings.js';
import { defaultSettings, fakeClient } from './helpers.js';

describe('pure parts', () => {
  test.each([
    [volumeLabel, 0.8, '80%'],
    [volumeLabel, 0.05, '5%'],
    [lengthLabel, 1, '1.0×'],
    [lengthLabel, 1.5, '1.5×'],
    [gapLabel, 0, 'none'],
    [gapLabel, 700, '0.7s'],
    [gapLabel, 4000, '4.0s'],
    [boostLabel, 2.5, '2.5×'],
    [boostLabel, 20, '20.0×'],
  ])('%o(%s) = %s', (fn, v, text) => expect(fn(v)).toBe(text));

  test.each([
    ['/home/u/sounds/horn.mp3', 'horn.mp3'],
    ['C:\\Users\\u\\beep.wav', 'beep.wav'],
    ['mixed/dir\\name.wav', 'name.wav'],
    ['plain.wav', 'plain.wav'],
  ])('file name of %s', (path, name) => expect(fileName(path)).toBe(name));

  test.each([
    [1, 0.05, 11],
    [1, 0.03, 18.5],
    [4, 0.99, 2],
    [2, 0.04, 20],
    [1.5, 0.97, 1],
    [3, 0.08, 20],
    [1, 0.005, null],
    [1, 0, null],
  ])('auto boost from %s at peak %s is %s', (current, peak, boost) => expect(autoBoost(current, peak)).toBe(boost));

  test.each([
    [0, 'Not hearing anything yet — talk at the volume you normally would.', false],
    [0.0199, 'Not hearing anything yet — talk at the volume you normally would.', false],
    [0.02, 'Too quiet. At this level only the loud half of a sentence gets transcribed.', true],
    [0.0999, 'Too quiet. At this level only the loud half of a sentence gets transcribed.', true],
    [0.1, 'That is a good level.', false],
    [0.95, 'That is a good level.', false],
    [0.951, 'Too loud — it is hitting the ceiling and distorting. Turn the boost down.', true],
  ])('verdict at peak %s', (peak, text, offerSet) => expect(levelVerdict(peak)).toEqual({ text, offerSet }));

  test.each([
    [0, 0, 0, 'low'],
    [0.456, 0.09, 46, 'low'],
    [0.5, 0.1, 50, 'good'],
    [1.4, 0.96, 100, 'hot'],
  ])('meter for shown %s, peak %s', (shown, peak, width, state) => expect(meterLook(shown, peak)).toEqual({ width, state }));
});

const sounds = [
  { id: 'censor', label: 'Classic censor', blurb: 'The 1 kHz television tone.' },
  { id: 'bell', label: 'Bell', blurb: 'A struck bell. Fittingly holy.' },
  { id: 'custom', label: 'Custom file', blurb: 'Any .wav or .mp3 on your machine.' },
];
const models = (installed = { tiny: false, base: true, small: false }) => [
  { size: 'tiny', label: 'Fast', blurb: '75 MB', installed: installed.tiny, approxBytes: 77_700_000 },
  { size: 'base', label: 'Balanced', blurb: '150 MB', installed: installed.base, approxBytes: 147_950_000 },
  { size: 'small', label: 'Accurate', blurb: '490 MB', installed: installed.small, approxBytes: 487_600_000 },
];
const inputs = [
  { name: 'Built-in', isDefault: true },
  { name: 'USB Mic', isDefault: false },
];
const idle = { active: false, fraction: 0, downloadedBytes: 0, totalBytes: 0, error: null };

function mount({ settings = defaultSettings(), answers = {}, confirm = false, path = null, carry = createCarry() } = {}) {
  const ctx = {
    settings,
    toast: vi.fn(),
    reload: vi.fn(async () => {}),
    applySettings: vi.fn((s) => {
      ctx.settings = s;
    }),
  };
  const client = fakeClient({
    sounds,
    models: models(),
    inputs,
    dataFolder: '/home/u/.local/share/com.corvane.vexmoor',
    downloadStatus: idle,
    saveSettings: (incoming) => ({ ...incoming }),
    testSound: null,
    micTestStop: null,
    ...answers,
  });
  const shell = { openFile: vi.fn(async () => path), confirm: vi.fn(async () => confirm) };
  const view = settingsView(ctx, client, shell, carry);
  document.body.append(view.el);
  const ready = view.mounted();
  const q = (sel) => view.el.querySelector(sel);
  const qa = (sel) => [...view.el.querySelectorAll(sel)];
  const button = (text) => qa('button').find((b) => b.textContent === text);
  return { ctx, client, shell, view, q, qa, ready, button };
}

const slide = (input, value) => {
  input.value = String(value);
  input.dispatchEvent(new Event('input'));
  input.dispatchEvent(new Event('change'));
};

describe('settings screen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  test('loading note, then the five groups drawn from the settings', async () => {
    const settings = { ...defaultSettings(), beepCooldownMs: 4000, customSound: '/music/horn.mp3', inputDevice: 'Gone Mic' };
    const { q, qa, ready } = mount({ settings });
    expect(q('.settings').textContent).toBe('Loading…');
    await ready;
    expect(qa('.group h3').map((h) => h.textContent)).toEqual(['The beep', 'Microphone', 'Speech model', 'On screen', "What's kept"]);
    expect(qa('.sound').map((s) => [s.querySelector('span').textContent, s.getAttribute('aria-pressed')])).toEqual([
      ['The 1 kHz television tone.', 'true'],
      ['A struck bell. Fittingly holy.', 'false'],
      ['horn.mp3', 'false'],
    ]);
    expect(qa('.row__value').map((v) => v.textContent)).toEqual(['80%', '1.0×', '4.0s', '1.0×']);
    expect(q('input[aria-label="Gap between beeps"]').value).toBe('3000');
    const select = q('select[aria-label="Input device"]');
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['', 'System default'],
      ['Built-in', 'Built-in (default)'],
      ['USB Mic', 'USB Mic'],
    ]);
    expect(select.selectedIndex).toBe(-1);
    expect(qa('.model').map((m) => [m.dataset.selected, [...m.querySelectorAll('button')].map((b) => b.textContent + (b.disabled ? '!' : ''))])).toEqual([
      ['false', ['Download 78 MB']],
      ['true', ['In use!', 'Delete']],
      ['false', ['Download 488 MB']],
    ]);
    expect(q('select[aria-label="How words are masked"]').value).toBe('initial');
    expect(qa('.group .switch').map((s) => s.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    expect(q('.note code').textContent).toBe('/home/u/.local/share/com.corvane.vexmoor');
    expect(q('#download-progress')).not.toBeNull();
  });

  test('a change saves the whole record and reloads; a failed save restores the stored values', async () => {
    let fail = false;
    const s = mount({ answers: { saveSettings: (incoming) => (fail ? new Error('Could not save your settings') : { ...incoming }) } });
    await s.ready;
    slide(s.q('input[aria-label="Volume"]'), 0.35);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.client.saveSettings).toHaveBeenCalledWith({ ...defaultSettings(), volume: 0.35 });
    expect(s.ctx.reload).toHaveBeenCalledTimes(1);

    fail = true;
    s.qa('.group .switch')[1].click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.client.saveSettings).toHaveBeenLastCalledWith(expect.objectContaining({ alwaysOnTop: true, volume: 0.35 }));
    expect(s.ctx.toast).toHaveBeenCalledWith('Could not save your settings');
    expect(s.ctx.reload).toHaveBeenCalledTimes(1);
    // Back to what the app context holds.
    expect(s.qa('.group .switch')[1].getAttribute('aria-checked')).toBe('false');
    expect(s.q('input[aria-label="Volume"]').value).toBe('0.8');
    expect(s.qa('.row__value')[0].textContent).toBe('80%');
  });

  test('dragging a slider only relabels; letting go saves', async () => {
    const s = mount();
    await s.ready;
    const gap = s.q('input[aria-label="Gap between beeps"]');
    gap.value = '0';
    gap.dispatchEvent(new Event('input'));
    expect(s.qa('.row__value')[2].textContent).toBe('none');
    expect(s.client.saveSettings).not.toHaveBeenCalled();
    gap.dispatchEvent(new Event('change'));
    expect(s.client.saveSettings).toHaveBeenCalledWith(expect.objectContaining({ beepCooldownMs: 0 }));
  });

  test('sound tiles: a preview then a save, the same tile included; Play it tests the stored sound', async () => {
    const s = mount();
    await s.ready;
    s.qa('.sound')[1].click();
    expect(s.client.testSound).toHaveBeenCalledWith('bell');
    expect(s.client.saveSettings).toHaveBeenCalledWith(expect.objectContaining({ sound: 'bell' }));
    s.qa('.sound')[0].click();
    expect(s.client.testSound).toHaveBeenLastCalledWith('censor');
    s.button('Play it').click();
    expect(s.client.testSound).toHaveBeenCalledTimes(3);
  });

  test('custom sound: cancel sends nothing; a chosen file loads, toasts its name and reloads; a bad file toasts', async () => {
    let s = mount({ path: null });
    await s.ready;
    s.qa('.sound')[2].click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.shell.openFile).toHaveBeenCalledTimes(1);
    expect(s.client.calls.map((c) => c[0])).not.toContain('setCustomSound');
    document.body.innerHTML = '';

    s = mount({
      path: '/music/horn.mp3',
      answers: { setCustomSound: 'horn', getSettings: { ...defaultSettings(), sound: 'custom', customSound: '/music/horn.mp3' } },
    });
    await s.ready;
    s.qa('.sound')[2].click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.client.setCustomSound).toHaveBeenCalledWith('/music/horn.mp3');
    expect(s.ctx.toast).toHaveBeenCalledWith('Using horn.');
    expect(s.ctx.reload).toHaveBeenCalledTimes(1);
    document.body.innerHTML = '';

    s = mount({ path: '/x.txt', answers: { setCustomSound: new Error("That file isn't a sound Vexmoor can read: /x.txt") } });
    await s.ready;
    s.qa('.sound')[2].click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.ctx.toast).toHaveBeenCalledWith("That file isn't a sound Vexmoor can read: /x.txt");
    expect(s.ctx.reload).not.toHaveBeenCalled();
  });

  test('input device: a choice saves the name, System default saves null; no devices shows a note', async () => {
    let s = mount();
    await s.ready;
    const select = s.q('select[aria-label="Input device"]');
    select.value = 'USB Mic';
    select.dispatchEvent(new Event('change'));
    expect(s.client.saveSettings).toHaveBeenLastCalledWith(expect.objectContaining({ inputDevice: 'USB Mic' }));
    select.value = '';
    select.dispatchEvent(new Event('change'));
    expect(s.client.saveSettings).toHaveBeenLastCalledWith(expect.objectContaining({ inputDevice: null }));
    document.body.innerHTML = '';

    s = mount({ answers: { inputs: [] } });
    await s.ready;
    expect(s.qa('.group')[1].querySelector(':scope > .note').textContent).toBe(
      "Your computer isn't reporting any input device right now.",
    );
  });

  test('level check: ticks drive the meter by peak, Set it for me saves a boost without reload, unmount stops the test', async () => {
    const levels = [0.03, 0.01, 0.02];
    const s = mount({
      answers: {
        micTestStart: 'Built-in',
        micLevel: () => levels.shift() ?? 0,
        saveSettings: (incoming) => ({ ...incoming }),
      },
    });
    await s.ready;
    const verdict = s.q('.mictest__verdict');
    const set = s.button('Set it for me');
    expect(verdict.textContent).toBe('');
    expect(set.hidden).toBe(true);
    s.button('Check my level').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.q('.mictest__buttons .btn').textContent).toBe('Stop');
    await vi.advanceTimersByTimeAsync(LEVEL_POLL_MS);
    await vi.advanceTimersByTimeAsync(LEVEL_POLL_MS);
    // Shown level decays from 0.03; the peak stays.
    expect(s.q('.meter i').style.width).toBe('3%');
    expect(s.q('.meter i').dataset.state).toBe('low');
    expect(verdict.textContent).toBe('Too quiet. At this level only the loud half of a sentence gets transcribed.');
    expect(set.hidden).toBe(false);

    set.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.client.saveSettings).toHaveBeenCalledWith(expect.objectContaining({ inputGain: 18.5 }));
    expect(s.ctx.applySettings).toHaveBeenCalledWith(expect.objectContaining({ inputGain: 18.5 }));
    expect(s.ctx.reload).not.toHaveBeenCalled();
    expect(s.q('input[aria-label="Input boost"]').value).toBe('18.5');
    expect(s.qa('.row__value')[3].textContent).toBe('18.5×');
    expect(verdict.textContent).toBe('Not hearing anything yet — talk at the volume you normally would.');
    expect(s.q('.mictest__buttons .btn').textContent).toBe('Stop');

    s.view.unmount();
    expect(s.client.micTestStop).toHaveBeenCalledTimes(1);
    const ticks = s.client.micLevel.mock.calls.length;
    await vi.advanceTimersByTimeAsync(LEVEL_POLL_MS * 3);
    expect(s.client.micLevel.mock.calls.length).toBe(ticks);
  });

  test('a level check that starts after the screen was left is stopped again', async () => {
    let answer;
    const s = mount({ answers: { micTestStart: () => new Promise((resolve) => (answer = resolve)), micLevel: 0.5 } });
    await s.ready;
    s.button('Check my level').click();
    await vi.advanceTimersByTimeAsync(0);
    s.view.unmount();
    expect(s.client.micTestStop).not.toHaveBeenCalled();
    answer('Built-in');
    await vi.advanceTimersByTimeAsync(LEVEL_POLL_MS * 3);
    expect(s.client.micTestStop).toHaveBeenCalledTimes(1);
    expect(s.client.micLevel).not.toHaveBeenCalled();
  });

  test('a failed boost save keeps the new boost; a failed mic test start does not start the check', async () => {
    const s = mount({
      answers: { saveSettings: new Error('Could not write /x/settings.json.tmp'), micTestStart: new Error('No microphone found. Check your sound settings.') },
    });
    await s.ready;
    slide(s.q('input[aria-label="Input boost"]'), 6.5);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.ctx.toast).toHaveBeenCalledWith('Could not write /x/settings.json.tmp');
    expect(s.q('input[aria-label="Input boost"]').value).toBe('6.5');
    expect(s.qa('.row__value')[3].textContent).toBe('6.5×');
    expect(s.ctx.applySettings).not.toHaveBeenCalled();

    s.button('Check my level').click();
    await vi.advanceTimersByTimeAsync(LEVEL_POLL_MS * 2);
    expect(s.ctx.toast).toHaveBeenLastCalledWith('No microphone found. Check your sound settings.');
    expect(s.button('Check my level')).toBeDefined();
    expect(s.client.calls.map((c) => c[0])).not.toContain('micLevel');
  });

  test('download: progress while active, then one toast, a models fetch and one reload', async () => {
    const statuses = [
      { active: true, fraction: 0.4213, downloadedBytes: 62_300_000, totalBytes: 147_950_000, error: null },
      { active: true, fraction: 0.4213, downloadedBytes: 62_300_000, totalBytes: 147_950_000, error: null },
      idle,
      idle,
    ];
    const s = mount({ answers: { downloadStatus: () => statuses.shift() ?? idle } });
    await s.ready;
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS);
    expect(s.q('#download-progress .note').textContent).toBe('Downloading — 62 MB of 148 MB');
    expect(s.q('#download-progress .progress i').getAttribute('style')).toBe('width:42.1%');
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 4);
    expect(s.ctx.toast.mock.calls).toEqual([['Model ready. You can start a session.']]);
    expect(s.client.models).toHaveBeenCalledTimes(2);
    expect(s.ctx.reload).toHaveBeenCalledTimes(1);
  });

  test('a failed download reports its error', async () => {
    const statuses = [{ ...idle, active: true }, { ...idle, error: 'Could not download the model' }];
    const s = mount({ answers: { downloadStatus: () => statuses.shift() ?? idle } });
    await s.ready;
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(s.ctx.toast.mock.calls).toEqual([['Could not download the model']]);
  });

  test('starting a download selects and saves the model; if that save fails this screen polls', async () => {
    let s = mount({ answers: { startModelDownload: null } });
    await s.ready;
    s.button('Download 488 MB').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.client.startModelDownload).toHaveBeenCalledWith('small');
    expect(s.client.saveSettings).toHaveBeenCalledWith(expect.objectContaining({ model: 'small' }));
    expect(s.ctx.reload).toHaveBeenCalledTimes(1);
    document.body.innerHTML = '';

    s = mount({ answers: { startModelDownload: new Error('A download is already running.') } });
    await s.ready;
    s.button('Download 78 MB').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.ctx.toast).toHaveBeenCalledWith('A download is already running.');
    expect(s.client.saveSettings).not.toHaveBeenCalled();
    document.body.innerHTML = '';

    s = mount({
      answers: {
        startModelDownload: null,
        saveSettings: new Error('Could not save your settings'),
        downloadStatus: { ...idle, active: true, fraction: 0.1, downloadedBytes: 7_800_000, totalBytes: 77_700_000 },
      },
    });
    await s.ready;
    s.button('Download 78 MB').click();
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS);
    expect(s.q('#download-progress .note').textContent).toBe('Downloading — 8 MB of 78 MB');
    s.view.unmount();
    const polls = s.client.downloadStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(s.client.downloadStatus.mock.calls.length).toBe(polls);
  });

  test('lists failing to load: one toast, Loading… stays, and a running download reports nothing', async () => {
    const s = mount({ answers: { inputs: new Error('audio system gone'), downloadStatus: { ...idle, active: true } } });
    await s.ready;
    expect(s.ctx.toast.mock.calls).toEqual([['audio system gone']]);
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(s.q('.settings').textContent).toBe('Loading…');
    expect(s.client.downloadStatus.mock.calls.length).toBeGreaterThan(1);
    expect(s.ctx.toast).toHaveBeenCalledTimes(1);
    s.view.unmount();
  });

  test.each([
    ['a model', 'Delete', 'Delete this model? You can download it again later.', 'deleteModel', ['base'], null],
    ['all stats', 'Delete all stats', 'Delete every session and every count, permanently? The history screen starts from nothing.', 'clearAllStats', [], 'Gone. Clean slate.'],
  ])('deleting %s asks first and sends only on yes', async (_, label, question, method, args, toast) => {
    let s = mount({ confirm: false, answers: { [method]: method === 'deleteModel' ? models() : null } });
    await s.ready;
    s.button(label).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.shell.confirm).toHaveBeenCalledWith(question);
    expect(s.client[method]).not.toHaveBeenCalled();
    document.body.innerHTML = '';

    s = mount({ confirm: true, answers: { [method]: method === 'deleteModel' ? models() : null } });
    await s.ready;
    s.button(label).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.client[method]).toHaveBeenCalledWith(...args);
    if (toast) expect(s.ctx.toast).toHaveBeenCalledWith(toast);
    else expect(s.ctx.reload).toHaveBeenCalledTimes(1);
  });

  test('a refused model deletion toasts and does not reload', async () => {
    const s = mount({ confirm: true, answers: { deleteModel: new Error('That model is in use by the running session.') } });
    await s.ready;
    s.button('Delete').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.ctx.toast).toHaveBeenCalledWith('That model is in use by the running session.');
    expect(s.ctx.reload).not.toHaveBeenCalled();
  });
});

// The page shell's part in a reload: a scrolling view container whose
// screen is replaced by a new instance that shares the carry.
function page({ answers = {}, carry = createCarry() } = {}) {
  const container = document.createElement('main');
  container.className = 'view view--scroll';
  document.body.append(container);
  // jsdom lays nothing out: the container keeps whatever scroll it is given.
  let top = 0;
  Object.defineProperty(container, 'scrollTop', {
    get: () => top,
    set: (v) => {
      top = v;
    },
  });
  let saved = defaultSettings();
  const client = fakeClient({
    sounds,
    models: models(),
    inputs,
    dataFolder: '/data',
    downloadStatus: idle,
    saveSettings: (incoming) => (saved = { ...incoming }),
    startModelDownload: null,
    testSound: null,
    micTestStop: null,
    ...answers,
  });
  const state = { view: null, ready: null };
  const ctx = {
    settings: defaultSettings(),
    toast: vi.fn(),
    applySettings: vi.fn(),
    reload: vi.fn(async () => {
      ctx.settings = { ...saved };
      show();
    }),
  };
  function show() {
    state.view?.unmount();
    // A redraw starts from a fresh container, as the shell clears it.
    top = 0;
    container.replaceChildren();
    state.view = settingsView(ctx, client, { openFile: vi.fn(), confirm: vi.fn() }, carry);
    container.append(state.view.el);
    state.ready = state.view.mounted();
  }
  show();
  const q = (sel) => container.querySelector(sel);
  return {
    ctx,
    client,
    container,
    carry,
    show,
    leave() {
      state.view.unmount();
      container.remove();
    },
    q,
    get ready() {
      return state.ready;
    },
    get scroll() {
      return top;
    },
    set scroll(v) {
      top = v;
    },
  };
}

describe('across the reload that follows a change', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  test.each([
    ['masking select', 'select[aria-label="How words are masked"]', (c) => ((c.value = 'vowels'), c.dispatchEvent(new Event('change')))],
    ['transcript switch', 'button[aria-label="Show the transcript"]', (c) => c.click()],
    ['volume slider', 'input[aria-label="Volume"]', (c) => slide(c, 0.4)],
  ])('the new screen keeps the scroll position and focuses the same control (%s)', async (what, selector, change) => {
    const p = page();
    await p.ready;
    p.scroll = 640;
    const control = p.q(selector);
    control.focus();
    change(control);
    await vi.advanceTimersByTimeAsync(0);
    expect(p.ctx.reload).toHaveBeenCalledTimes(1);
    const fresh = p.q(selector);
    expect(fresh).not.toBe(control);
    expect(p.scroll).toBe(640);
    expect(document.activeElement).toBe(fresh);
  });

  test('a control that is gone after the redraw takes no focus; the scroll is still kept', async () => {
    const p = page();
    await p.ready;
    p.client.models.mockImplementation(async () => models().map((m) => ({ ...m, installed: true })));
    p.show();
    await p.ready;
    p.scroll = 300;
    const use = [...p.container.querySelectorAll('.model button')].find((b) => b.textContent === 'Use this');
    use.focus();
    use.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.scroll).toBe(300);
    expect(document.activeElement).toBe(document.body);
  });

  test('going to the screen afresh starts at the top', async () => {
    const p = page();
    await p.ready;
    p.scroll = 500;
    p.show();
    await p.ready;
    expect(p.scroll).toBe(0);
  });

  test('keys tell the controls apart by their own and their row or model label', async () => {
    const s = mount({ settings: { ...defaultSettings(), model: 'tiny' } });
    await s.ready;
    const keys = s.qa('button, input, select').map(controlKey);
    expect(new Set(keys).size).toBe(keys.length);
    expect(controlKey(s.q('select[aria-label="Input device"]'))).toBe('SELECT|Input device|Input');
    expect(controlKey(s.qa('.sound')[1])).toBe('BUTTON|Bell|');
  });

  test.each([
    ['an error', 'Could not reach huggingface.co to download the speech model'],
    ['success', null],
  ])('a download that ended before the new screen asked is reported there (%s)', async (what, error) => {
    // No network: the download has already ended when the redrawn screen asks.
    const p = page({ answers: { downloadStatus: { ...idle, error } } });
    await p.ready;
    p.q('.model button').click();
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(p.client.startModelDownload).toHaveBeenCalledWith('tiny');
    expect(p.ctx.toast.mock.calls).toEqual([[error ?? 'Model ready. You can start a session.']]);
    // The save's reload, then the report's.
    expect(p.ctx.reload).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(p.ctx.toast).toHaveBeenCalledTimes(1);
  });

  test('a download that ends while another screen shows is reported when this screen comes back', async () => {
    const carry = createCarry();
    let started = false;
    let p = page({
      carry,
      answers: {
        startModelDownload: () => void (started = true),
        downloadStatus: () => (started ? { ...idle, active: true } : idle),
      },
    });
    await p.ready;
    p.q('.model button').click();
    await vi.advanceTimersByTimeAsync(0);
    // The user leaves for another screen before the download ends.
    p.leave();
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(p.ctx.toast).not.toHaveBeenCalled();
    p = page({ carry, answers: { downloadStatus: { ...idle, error: 'The model download was interrupted' } } });
    await p.ready;
    await vi.advanceTimersByTimeAsync(0);
    expect(p.ctx.toast.mock.calls).toEqual([['The model download was interrupted']]);
  });

  test("an old download's error is not shown by a screen when the user started none since", async () => {
    const p = page({ answers: { downloadStatus: { ...idle, error: 'Could not write the model file' } } });
    await p.ready;
    await vi.advanceTimersByTimeAsync(DOWNLOAD_POLL_MS * 3);
    expect(p.ctx.toast).not.toHaveBeenCalled();
  });
});
