import { afterEach, describe, expect, test, vi } from 'vitest';
import { barPixels, chartBars, historyView, labelsToHide, totalFigure } from '../src/views/history.js';
import { fakeClient, flush } from './helpers.js';

const dayBar = (date, slips, over = {}) => ({ date, initial: 'M', slips, listenedMins: 42, isToday: false, ...over });
const days = (n) => Array.from({ length: n }, (_, i) => dayBar(`2026-03-${String(i + 1).padStart(2, '0')}`, i % 3, { isToday: i === n - 1 }));

const historyAnswer = (over = {}) => ({
  range: 'today',
  totalSlips: 1,
  days: [
    { date: '9 AM', initial: '9a', slips: 1, listenedMins: 12, isToday: false },
    { date: '10 AM', initial: '10a', slips: 0, listenedMins: 1, isToday: true },
  ],
  topWords: [{ censored: 'D***', count: 1 }],
  recent: [{ id: 'a1', name: 'Standup', slips: 0, when: 'Today, 9:15 AM', duration: '25 min' }],
  cleanestHour: null,
  bestStreak: '12 MIN',
  listenedMins: 25,
  sessionsCount: 1,
  ...over,
});

describe('chart', () => {
  test.each([
    [0, 1, 4],
    [0, 3, 4],
    [1, 1, 176],
    [3, 3, 176],
    [1, 3, 63],
    [1, 1000, 6],
  ])('%s slips with the largest %s is %s px', (slips, max, px) => {
    expect(barPixels(slips, max)).toBe(px);
  });

  test('all-zero bars are 4 px; one slip among zeros is the full height', () => {
    expect(chartBars([dayBar('2026-03-01', 0), dayBar('2026-03-02', 0)], 'week').bars.map((b) => b.height)).toEqual([4, 4]);
    expect(chartBars([dayBar('2026-03-01', 0), dayBar('2026-03-02', 1)], 'week').bars.map((b) => b.height)).toEqual([4, 176]);
  });

  test.each([
    ['week of 7', 'week', 7, false, ['M', 'M', 'M', 'M', 'M', 'M', 'M']],
    ['all-time of 10', 'all-time', 10, false, new Array(10).fill('M')],
    ['all-time of 11', 'all-time', 11, true, ['01', '02', '03', '04', '05', '06', '07', '08', '09', '10', 'Today']],
  ])('labels: %s', (_, range, n, dense, labels) => {
    const chart = chartBars(days(n), range);
    expect(chart.dense).toBe(dense);
    expect(chart.bars.map((b) => b.label)).toEqual(labels);
  });

  test('a dense today keeps the hour initials', () => {
    const hours = Array.from({ length: 12 }, (_, i) => ({ date: `${i + 1} AM`, initial: `${i + 1}a`, slips: 0, listenedMins: 0, isToday: i === 11 }));
    const chart = chartBars(hours, 'today');
    expect(chart.dense).toBe(true);
    expect(chart.bars.at(-1).label).toBe('12a');
  });

  test('tooltips use plurals', () => {
    const [a, b] = chartBars(
      [dayBar('2026-03-14', 3, { listenedMins: 42 }), { date: '9 AM', initial: '9a', slips: 1, listenedMins: 1, isToday: false }],
      'today',
    ).bars;
    expect(a.title).toBe('2026-03-14 · 3 slips · 42 mins listened');
    expect(b.title).toBe('9 AM · 1 slip · 1 min listened');
  });

  test.each([
    [0, '0 SLIPS'],
    [1, '1 SLIP'],
    [12, '12 SLIPS'],
  ])('total %s reads %s', (n, text) => expect(totalFigure(n)).toBe(text));
});

function mount(answers, dialogs = {}) {
  const ctx = { toast: vi.fn() };
  const client = fakeClient(answers);
  const confirm = vi.fn(async () => dialogs.confirm ?? false);
  const prompt = vi.fn(async () => dialogs.prompt ?? null);
  const view = historyView(ctx, client, { confirm, prompt });
  document.body.append(view.el);
  view.mounted();
  const q = (sel) => view.el.querySelector(sel);
  const texts = (sel) => [...view.el.querySelectorAll(sel)].map((e) => e.textContent);
  return { ctx, client, view, q, texts, confirm, prompt };
}

describe('chart labels that would overlap', () => {
  // Labels 12px wide on a pitch of `pitch` px, the last one "Today" (30px)
  // centred on its column.
  const row = (n, pitch, todayWidth = 30) =>
    Array.from({ length: n }, (_, i) => {
      const centre = i * pitch + pitch / 2;
      const half = (i === n - 1 ? todayWidth : 12) / 2;
      return [centre - half, centre + half];
    });
  const overlaps = (boxes, hidden) => {
    const shown = boxes.filter((_, i) => !hidden.has(i));
    return shown.some((a, i) => shown.some((b, j) => i !== j && a[0] < b[1] && b[0] < a[1]));
  };

  test.each([
    ['a month at the narrowest window', 30, 18.7, [28]],
    ['a month with room to spare', 30, 40, []],
    ['labels wider than their columns', 30, 9, null],
    ['a week', 7, 80, []],
  ])('%s', (what, n, pitch, want) => {
    const boxes = row(n, pitch);
    const hidden = labelsToHide(boxes, n - 1);
    expect(overlaps(boxes, hidden)).toBe(false);
    expect(hidden.has(n - 1)).toBe(false);
    if (want) expect([...hidden]).toEqual(want);
    else expect(hidden.size).toBeGreaterThan(0);
  });

  test('without a today bar the first label leads', () => {
    expect([...labelsToHide([[0, 12], [10, 22], [20, 32]])]).toEqual([1]);
  });
});

describe('history screen', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  test('loading note, then chart, sessions and stats', async () => {
    const { q, texts, client } = mount({ history: historyAnswer() });
    expect(texts('.note')).toEqual(['Reading your stats…']);
    await flush();
    expect(client.history).toHaveBeenCalledWith('today');
    expect(q('.page-title').textContent).toBe('Today');
    expect(texts('.pill')).toEqual(['Today', 'Week', 'Month', 'All time']);
    expect([...q('.view__head div').children].map((p) => p.getAttribute('aria-pressed'))).toEqual(['true', 'false', 'false', 'false']);
    expect(texts('.chart__label')).toEqual(['9a', '10a']);
    expect(q('.chart__day--today .chart__bar').getAttribute('style')).toBe('height:4px');
    expect(q('.session__count').className).toBe('session__count session__count--clean');
    expect(q('.session__body').textContent).toBe('StandupToday, 9:15 AM · 25 min');
    expect(texts('.stats .card .eyebrow')).toEqual(['Cleanest hour', 'Best streak', "Today's total", 'Greatest hits']);
    expect(texts('.stats .card__figure')).toEqual(['NOT YET', '12 MIN', '1 SLIP']);
    expect(q('.card__figure--apricot').textContent).toBe('1 SLIP');
    expect(q('.stats > .note').textContent).toBe('1 session · 25 minutes listened.');
  });

  test('empty answers: notes, and no greatest-hits card', async () => {
    const empty = historyAnswer({ days: [], recent: [], topWords: [], totalSlips: 0, sessionsCount: 0, listenedMins: 0 });
    const { texts, q, view } = mount({ history: (range) => ({ ...empty, range }) });
    await flush();
    expect(q('.chart .note').textContent).toBe('Nothing listened today yet. Start a session and the hours fill in here.');
    expect(q('.sessions .note').textContent).toMatch(/^No sessions in this range yet\./);
    expect(q('.hits')).toBeNull();
    expect(texts('.stats .card__figure').at(-1)).toBe('0 SLIPS');
    q('.pill:nth-child(2)').click();
    await flush();
    expect(q('.page-title').textContent).toBe('This week');
    expect(q('.chart .note').textContent).toBe('No sessions in this range.');
    expect(texts('.stats .eyebrow')[2]).toBe('Weekly total');
    view.onStopped();
  });

  test('a failed fetch toasts and renders the old view under the new range title', async () => {
    let fail = false;
    const { q, ctx } = mount({ history: () => (fail ? new Error('boom') : historyAnswer()) });
    await flush();
    fail = true;
    q('.pill:nth-child(3)').click();
    await flush();
    expect(ctx.toast).toHaveBeenCalledWith('boom');
    expect(q('.page-title').textContent).toBe('Last 30 days');
    expect(q('.pill[aria-pressed="true"]').textContent).toBe('Month');
    expect(q('.chart__bars')).not.toBeNull();
  });

  test('slip and stopped fetch again', async () => {
    const { view, client } = mount({ history: historyAnswer() });
    await flush();
    view.onSlip({});
    view.onStopped();
    await flush();
    expect(client.history).toHaveBeenCalledTimes(3);
  });

  test('rename: cancelled sends nothing; entered text is sent as typed; failures toast', async () => {
    const s = mount({ history: historyAnswer(), renameSession: (id, name) => (name.trim() ? null : new Error('Give it some kind of name.')) });
    await flush();
    s.q('.session__actions button[title="Rename"]').click();
    await flush();
    expect(s.prompt).toHaveBeenCalledWith('Call it what?', 'Standup', expect.anything());
    expect(s.client.renameSession).not.toHaveBeenCalled();

    s.prompt.mockResolvedValueOnce('   ');
    s.q('.session__actions button[title="Rename"]').click();
    await flush();
    expect(s.client.renameSession).toHaveBeenCalledWith('a1', '   ');
    expect(s.ctx.toast).toHaveBeenCalledWith('Give it some kind of name.');
    expect(s.client.history).toHaveBeenCalledTimes(1);

    s.prompt.mockResolvedValueOnce(' Retro ');
    s.q('.session__actions button[title="Rename"]').click();
    await flush();
    expect(s.client.renameSession).toHaveBeenLastCalledWith('a1', ' Retro ');
    expect(s.client.history).toHaveBeenCalledTimes(2);
  });

  test('delete asks first and sends only on yes', async () => {
    const s = mount({ history: historyAnswer(), deleteSession: null });
    await flush();
    const del = () => s.q('.session__actions button.danger').click();
    del();
    await flush();
    expect(s.confirm).toHaveBeenCalledWith('Delete "Standup" and its counts? This can\'t be undone.');
    expect(s.client.deleteSession).not.toHaveBeenCalled();
    s.confirm.mockResolvedValueOnce(true);
    del();
    await flush();
    expect(s.client.deleteSession).toHaveBeenCalledWith('a1');
    expect(s.client.history).toHaveBeenCalledTimes(2);
  });
});
