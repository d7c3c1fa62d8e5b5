// The history screen: bars per hour or day, recent sessions with rename and
// delete, and the range's figures. Every figure arrives computed.
import { commandClient } from '../commands.js';
import { errorText } from '../bridge.js';
import { makeElement, rerender } from '../dom.js';
import { plural } from '../format.js';
import { confirmDialog, promptDialog } from '../dialog.js';

export const ranges = [
  { id: 'today', pill: 'Today', title: 'Today', totalLabel: "Today's total" },
  { id: 'week', pill: 'Week', title: 'This week', totalLabel: 'Weekly total' },
  { id: 'month', pill: 'Month', title: 'Last 30 days', totalLabel: 'Monthly total' },
  { id: 'all-time', pill: 'All time', title: 'All time', totalLabel: 'Total' },
];

export const DENSE_AFTER = 10;

export function barPixels(slips, max) {
  if (!slips) return 4;
  return Math.round((slips / Math.max(1, max)) * 170) + 6;
}

// Height, label and tooltip of each bar of the chart.
export function chartBars(days, range) {
  const dense = days.length > DENSE_AFTER;
  const max = Math.max(1, ...days.map((d) => d.slips));
  return {
    dense,
    bars: days.map((d) => ({
      height: barPixels(d.slips, max),
      label: dense && range !== 'today' ? (d.isToday ? 'Today' : d.date.slice(8)) : d.initial,
      title: `${d.date} · ${plural(d.slips, 'slip')} · ${plural(d.listenedMins, 'min')} listened`,
      today: Boolean(d.isToday),
    })),
  };
}

// Which chart labels to hide so that no two overlap: `boxes` are the labels'
// [left, right] edges in bar order. The label at `keep` (today's) always
// shows; the others show from left to right while they stay `gap` pixels
// clear of every label already shown.
export function labelsToHide(boxes, keep = -1, gap = 3) {
  const shown = keep >= 0 && keep < boxes.length ? [boxes[keep]] : [];
  const hidden = new Set();
  boxes.forEach((box, i) => {
    if (i === keep) return;
    if (shown.some((s) => box[0] < s[1] + gap && s[0] < box[1] + gap)) hidden.add(i);
    else shown.push(box);
  });
  return hidden;
}

// Thins the labels of a drawn chart row to those that fit side by side.
function fitLabels(row) {
  const days = [...row.querySelectorAll('.chart__day')];
  const labels = days.map((day) => day.querySelector('.chart__label'));
  for (const label of labels) label.style.visibility = '';
  const boxes = labels.map((label) => {
    const r = label.getBoundingClientRect();
    return [r.left, r.right];
  });
  const hidden = labelsToHide(
    boxes,
    days.findIndex((day) => day.classList.contains('chart__day--today')),
  );
  labels.forEach((label, i) => {
    if (hidden.has(i)) label.style.visibility = 'hidden';
  });
}

export function totalFigure(n) {
  return `${n} ${n === 1 ? 'SLIP' : 'SLIPS'}`;
}

function card(label, figure, figureClass = 'card__figure') {
  return makeElement(
    'div',
    { class: 'card' },
    makeElement('span', { class: 'eyebrow' }, label),
    makeElement('span', { class: figureClass }, figure),
  );
}

export function historyView(ctx, client = commandClient, dialogs = { confirm: confirmDialog, prompt: promptDialog }) {
  let range = 'today';
  let view = null;
  // Labels are fitted again whenever the chart's width changes.
  const chartWidth = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => entries.forEach((e) => fitLabels(e.target))) : null;

  const title = makeElement('span', { class: 'page-title' }, 'Today');
  const pills = makeElement('div', { style: 'display:flex;gap:8px' });
  const content = makeElement('div', { style: 'display:contents' });
  const el = makeElement('div', { style: 'display:contents' }, makeElement('div', { class: 'view__head' }, title, pills), content);

  function renderPills() {
    rerender(pills, () => {
      for (const r of ranges) {
        const pill = makeElement('button', { class: 'pill', type: 'button', 'aria-pressed': r.id === range ? 'true' : 'false' }, r.pill);
        pill.addEventListener('click', () => {
          range = r.id;
          fetch();
        });
        pills.append(pill);
      }
    });
  }

  function chart() {
    const box = makeElement('div', { class: 'chart' });
    if (view.days.length === 0) {
      box.append(
        makeElement(
          'p',
          { class: 'note', style: 'margin:0' },
          range === 'today' ? 'Nothing listened today yet. Start a session and the hours fill in here.' : 'No sessions in this range.',
        ),
      );
      return box;
    }
    const { dense, bars } = chartBars(view.days, range);
    const row = makeElement('div', { class: dense ? 'chart__bars chart__bars--dense' : 'chart__bars' });
    for (const bar of bars) {
      row.append(
        makeElement(
          'div',
          { class: bar.today ? 'chart__day chart__day--today' : 'chart__day', title: bar.title },
          makeElement('div', { class: 'chart__bar', style: `height:${bar.height}px` }),
          makeElement('span', { class: 'chart__label' }, bar.label),
        ),
      );
    }
    box.append(row);
    chartWidth?.disconnect();
    chartWidth?.observe(row);
    // Once the faces are in, the labels have their final widths.
    document.fonts?.ready.then(() => row.isConnected && fitLabels(row));
    return box;
  }

  function sessions() {
    const box = makeElement('div', { class: 'sessions' }, makeElement('span', { class: 'eyebrow' }, 'Recent sessions'));
    if (view.recent.length === 0) {
      box.append(
        makeElement(
          'p',
          { class: 'note' },
          'No sessions in this range yet. Start one on the live screen and it shows up here the second you stop.',
        ),
      );
      return box;
    }
    for (const entry of view.recent) {
      const rename = makeElement('button', { type: 'button', title: 'Rename' }, 'Rename');
      const remove = makeElement('button', { type: 'button', title: 'Delete', class: 'danger' }, 'Delete');
      rename.addEventListener('click', () => renameSession(entry));
      remove.addEventListener('click', () => deleteSession(entry));
      box.append(
        makeElement(
          'div',
          { class: 'session' },
          makeElement('span', { class: entry.slips === 0 ? 'session__count session__count--clean' : 'session__count' }, String(entry.slips)),
          makeElement(
            'div',
            { class: 'session__body' },
            makeElement('strong', {}, entry.name),
            makeElement('span', {}, `${entry.when} · ${entry.duration}`),
          ),
          makeElement('div', { class: 'session__actions' }, rename, remove),
        ),
      );
    }
    return box;
  }

  function stats() {
    const r = ranges.find((x) => x.id === range);
    const box = makeElement(
      'div',
      { class: 'stats' },
      card('Cleanest hour', view.cleanestHour ?? 'NOT YET'),
      card('Best streak', view.bestStreak ?? 'NOT YET'),
      card(r.totalLabel, totalFigure(view.totalSlips), 'card__figure card__figure--apricot'),
    );
    if (view.topWords.length > 0) {
      box.append(
        makeElement(
          'div',
          { class: 'card hits' },
          makeElement('span', { class: 'eyebrow' }, 'Greatest hits'),
          ...view.topWords.map((w) =>
            makeElement('div', { class: 'hits__row' }, makeElement('span', { class: 'tile' }, w.censored), makeElement('b', {}, String(w.count))),
          ),
        ),
      );
    }
    box.append(
      makeElement('p', { class: 'note' }, `${plural(view.sessionsCount, 'session')} · ${plural(view.listenedMins, 'minute')} listened.`),
    );
    return box;
  }

  function render() {
    title.textContent = ranges.find((r) => r.id === range).title;
    renderPills();
    rerender(content, () => {
      if (!view) {
        content.append(makeElement('p', { class: 'note' }, 'Reading your stats…'));
        return;
      }
      content.append(chart(), makeElement('div', { class: 'history__split' }, sessions(), stats()));
    });
  }

  async function fetch() {
    try {
      view = await client.history(range);
    } catch (err) {
      ctx.toast(errorText(err));
    }
    render();
  }

  async function renameSession(entry) {
    const name = await dialogs.prompt('Call it what?', entry.name, { ok: 'Rename' });
    if (name === null || name === undefined) return;
    try {
      await client.renameSession(entry.id, name);
    } catch (err) {
      ctx.toast(errorText(err));
      return;
    }
    await fetch();
  }

  async function deleteSession(entry) {
    const yes = await dialogs.confirm(`Delete "${entry.name}" and its counts? This can't be undone.`);
    if (!yes) return;
    try {
      await client.deleteSession(entry.id);
    } catch (err) {
      ctx.toast(errorText(err));
      return;
    }
    await fetch();
  }

  return {
    el,
    mounted() {
      render();
      fetch();
    },
    onSlip() {
      fetch();
    },
    onStopped() {
      fetch();
    },
    unmount() {
      chartWidth?.disconnect();
    },
  };
}
