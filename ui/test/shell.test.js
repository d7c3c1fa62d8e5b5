import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { makeElement } from '../src/dom.js';
import { createPage, deviceLine, routes } from '../src/shell.js';
import { defaultSettings, fakeClient, fakeEvents, fakeWindow, flush, loadSkeleton } from './helpers.js';

const readiness = { modelInstalled: true, model: 'base', hasMicrophone: true };
const snapshot = (over = {}) => ({
  name: 'Standup',
  elapsedSecs: 12,
  total: 2,
  top: [{ censored: 'd**n', count: 2 }],
  listening: true,
  device: 'USB Mic',
  level: 0.2,
  vsYesterday: 0,
  ...over,
});

// Views that record what the shell does with them.
function recordingViews() {
  const log = [];
  const make = (id) => (ctx) => {
    const view = {
      el: makeElement('section', { 'data-view': id }, id),
      ctx,
      mounted: vi.fn(() => log.push(['mounted', id, document.contains(view.el)])),
      unmount: vi.fn(() => log.push(['unmount', id])),
      onTranscript: vi.fn(),
      onSlip: vi.fn(),
      onStopped: vi.fn(),
    };
    log.push(['made', id]);
    made.push(view);
    return view;
  };
  const made = [];
  const views = Object.fromEntries(routes.map((r) => [r.id, make(r.id)]));
  return { views, log, made };
}

function setup({ answers = {}, userAgent = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' } = {}) {
  loadSkeleton();
  const client = fakeClient({
    getSettings: defaultSettings(),
    readiness,
    sessionSnapshot: null,
    ...answers,
  });
  const win = fakeWindow();
  const events = fakeEvents();
  const toast = vi.fn();
  const rec = recordingViews();
  const page = createPage({ doc: document, client, win, listen: events.listen, toast, views: rec.views, userAgent });
  return { page, client, win, events, toast, ...rec };
}

const navItems = () => [...document.querySelectorAll('#nav .nav__item')];
const navCount = () => document.querySelector('#nav [data-route="live"] .nav__count')?.textContent ?? null;
const $ = (sel) => document.querySelector(sel);

beforeEach(() => {
  document.body.innerHTML = '';
});

describe('start-up', () => {
  test('draws the live route with its theme, caption, nav and chrome', async () => {
    const { page, events, log, win } = setup();
    await expect(page.startPage()).resolves.toBe(true);
    expect(events.order).toEqual(['vx://transcript', 'vx://slip', 'vx://error', 'vx://stopped']);
    expect($('#app').dataset.theme).toBe('light');
    expect($('#app').hasAttribute('data-platform')).toBe(false);
    expect($('#title').textContent).toBe('Live session');
    expect($('#view').className).toBe('view');
    expect($('#view [data-view="live"]')).not.toBeNull();
    expect(navItems().map((b) => [b.dataset.route, b.textContent, b.getAttribute('aria-current'), b.type])).toEqual([
      ['live', 'Live session', 'page', 'button'],
      ['history', 'History', null, 'button'],
      ['words', 'Word list', null, 'button'],
      ['settings', 'Settings', null, 'button'],
    ]);
    expect($('#device').textContent).toBe('System default');
    expect(log).toEqual([['made', 'live'], ['mounted', 'live', true]]);
    expect(win.setAlwaysOnTop).not.toHaveBeenCalled();
  });

  test.each([
    ['get_settings', { getSettings: new Error('settings exploded') }, 'settings exploded'],
    ['readiness', { readiness: new Error('no readiness') }, 'no readiness'],
    ['session_snapshot', { sessionSnapshot: new Error('snapshot failed') }, 'snapshot failed'],
  ])('a failing %s shows the gate and nothing else', async (_, answers, text) => {
    const { page, events, made } = setup({ answers });
    await expect(page.startPage()).resolves.toBe(false);
    const gate = $('#view .gate');
    expect(gate.querySelector('h2').textContent).toBe("Won't start");
    expect(gate.querySelector('p').textContent).toBe(text);
    expect(events.listen).not.toHaveBeenCalled();
    expect(made).toHaveLength(0);
    expect($('#app').dataset.theme).toBe('light');
    expect($('#title').textContent).toBe('');
    expect(navItems()).toHaveLength(0);
    expect($('#device').textContent).toBe('—');
  });

  test('alwaysOnTop puts the window on top before subscribing; a refusal stops start-up', async () => {
    const onTop = { ...defaultSettings(), alwaysOnTop: true };
    let s = setup({ answers: { getSettings: onTop } });
    await s.page.startPage();
    expect(s.win.setAlwaysOnTop).toHaveBeenCalledWith(true);
    expect(s.win.setAlwaysOnTop.mock.invocationCallOrder[0]).toBeLessThan(s.events.listen.mock.invocationCallOrder[0]);

    s = setup({ answers: { getSettings: onTop } });
    s.win.setAlwaysOnTop.mockRejectedValueOnce(new Error('refused'));
    await expect(s.page.startPage()).rejects.toThrow('refused');
    expect(s.events.listen).not.toHaveBeenCalled();
    expect(s.made).toHaveLength(0);
  });

  test('a Mac user agent marks the platform; title-bar buttons call the window and swallow failures', async () => {
    const { page, win } = setup({ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' });
    win.close.mockRejectedValueOnce(new Error('nope'));
    await page.startPage();
    expect($('#app').dataset.platform).toBe('mac');
    $('#win-min').click();
    $('#win-max').click();
    $('#win-close').click();
    await flush();
    expect(win.minimize).toHaveBeenCalledTimes(1);
    expect(win.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(win.close).toHaveBeenCalledTimes(1);
  });

  test('a running session at start-up shows its device and slip count', async () => {
    const { page } = setup({ answers: { sessionSnapshot: snapshot() } });
    await page.startPage();
    expect($('#device').textContent).toBe('USB Mic');
    expect(navCount()).toBe('2');
  });
});

describe('routes', () => {
  test('go draws a new route, unmounting the old view first; go to the current route draws nothing', async () => {
    const { page, log } = setup();
    await page.startPage();
    log.length = 0;
    page.context.go('live');
    expect(log).toEqual([]);

    page.context.go('history');
    expect(log).toEqual([['unmount', 'live'], ['made', 'history'], ['mounted', 'history', true]]);
    expect($('#app').dataset.theme).toBe('dark');
    expect($('#title').textContent).toBe('History');
    expect($('#view').className).toBe('view view--scroll');
    expect($('#view').children).toHaveLength(1);
    expect(navItems().filter((b) => b.getAttribute('aria-current') === 'page').map((b) => b.dataset.route)).toEqual([
      'history',
    ]);

    navItems()[2].click();
    expect($('#title').textContent).toBe('Word list');
    expect(page.context.route).toBe('words');
  });

  test('refresh redraws the current route; reload fetches first and keeps old state on failure', async () => {
    const { page, client, made } = setup();
    await page.startPage();
    page.context.refresh();
    expect(made.map((v) => v.el.dataset.view)).toEqual(['live', 'live']);

    const newer = { ...defaultSettings(), inputDevice: 'Desk mic' };
    client.getSettings.mockResolvedValueOnce(newer);
    client.readiness.mockResolvedValueOnce({ ...readiness, modelInstalled: false });
    await page.context.reload();
    expect(made).toHaveLength(3);
    expect(page.context.settings).toBe(newer);
    expect(page.context.readiness.modelInstalled).toBe(false);

    client.readiness.mockRejectedValueOnce(new Error('gone'));
    client.getSettings.mockResolvedValueOnce(defaultSettings());
    await expect(page.context.reload()).rejects.toThrow('gone');
    expect(made).toHaveLength(3);
    expect(page.context.settings).toBe(newer);
  });
});

describe('chrome', () => {
  test.each([
    ['session device first', snapshot({ device: 'USB Mic' }), { inputDevice: 'Desk mic' }, 'USB Mic'],
    ['chosen device without a session', null, { inputDevice: 'Desk mic' }, 'Desk mic'],
    ['session without device falls back to settings', snapshot({ device: '' }), { inputDevice: 'Desk mic' }, 'Desk mic'],
    ['empty chosen device', null, { inputDevice: '' }, 'System default'],
    ['nothing chosen', null, { inputDevice: null }, 'System default'],
  ])('device line: %s', (_, session, settings, text) => {
    expect(deviceLine(session, settings)).toBe(text);
  });

  test('the live count follows the held session and only while it listens', async () => {
    const { page } = setup();
    await page.startPage();
    expect(navCount()).toBeNull();
    page.context.setSession(snapshot({ total: 5 }));
    expect(navCount()).toBe('5');
    expect(document.querySelectorAll('.nav__count')).toHaveLength(1);
    page.context.setSession(snapshot({ total: 6 }));
    expect(navCount()).toBe('6');
    expect(document.querySelectorAll('.nav__count')).toHaveLength(1);
    page.context.setSession(snapshot({ listening: false }));
    expect(navCount()).toBeNull();
    page.context.setSession(snapshot());
    page.context.setSession(null);
    expect(navCount()).toBeNull();
    expect(page.context.session).toBeNull();
  });

  test('applySettings stores and updates the chrome without drawing', async () => {
    const { page, made } = setup();
    await page.startPage();
    page.context.applySettings({ ...defaultSettings(), inputDevice: 'Headset' });
    expect($('#device').textContent).toBe('Headset');
    expect(page.context.settings.inputDevice).toBe('Headset');
    expect(made).toHaveLength(1);
  });
});

describe('events', () => {
  test('slip updates the held session and the count, then reaches the view', async () => {
    const { page, events, made } = setup({ answers: { sessionSnapshot: snapshot({ total: 2 }) } });
    await page.startPage();
    const top = [{ censored: 'd**n', count: 3 }];
    const payload = { censored: 'd**n', tier: 'mild', phrase: 'damn', total: 3, top };
    events.emit('vx://slip', payload);
    expect(page.context.session).toMatchObject({ name: 'Standup', device: 'USB Mic', total: 3, top });
    expect(navCount()).toBe('3');
    expect(made[0].onSlip).toHaveBeenCalledWith(payload);
  });

  test('slip without a held session leaves it null and still reaches the view', async () => {
    const { page, events, made } = setup();
    await page.startPage();
    events.emit('vx://slip', { censored: 'd**n', tier: 'mild', phrase: 'damn', total: 1, top: [] });
    expect(page.context.session).toBeNull();
    expect(navCount()).toBeNull();
    expect(made[0].onSlip).toHaveBeenCalledTimes(1);
  });

  test('transcript and stopped go to the current view only; stopped keeps the count', async () => {
    const { page, events, made } = setup({ answers: { sessionSnapshot: snapshot() } });
    await page.startPage();
    page.context.go('words');
    const payload = { interim: [{ text: 'hi', tile: false }], committed: null };
    events.emit('vx://transcript', payload);
    events.emit('vx://stopped', null);
    expect(made[0].onTranscript).not.toHaveBeenCalled();
    expect(made[1].onTranscript).toHaveBeenCalledWith(payload);
    expect(made[1].onStopped).toHaveBeenCalledTimes(1);
    expect(navCount()).toBe('2');
  });

  test('error messages are toasted word for word on any route', async () => {
    const { page, events, toast } = setup();
    await page.startPage();
    page.context.go('settings');
    events.emit('vx://error', 'The speech model failed on a chunk of audio');
    expect(toast).toHaveBeenCalledWith('The speech model failed on a chunk of audio');
  });
});
