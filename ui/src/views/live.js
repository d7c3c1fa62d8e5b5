// The live session screen: start and stop, the level meter, the transcript
// with masked tiles, the latest slip and the session's count.
import { commandClient } from '../commands.js';
import { errorText } from '../bridge.js';
import { clear, makeElement, onEnter } from '../dom.js';
import { formatDuration, plural } from '../format.js';

export const MAX_LINES = 8;
export const WAVE_BARS = 7;
export const POLL_MS = 120;
export const PEAK_THRESHOLD = 0.02;

const listens = (session) => Boolean(session && session.listening);

export function sessionSubtitle(session) {
  return `${session.name} · ${formatDuration(session.elapsedSecs)} elapsed`;
}

export function liveHeading(session, readiness) {
  if (listens(session)) return { title: 'Listening', subtitle: sessionSubtitle(session) };
  if (readiness && readiness.hasMicrophone === false) {
    return { title: 'No mic', subtitle: "Your computer isn't reporting an input device." };
  }
  if (readiness && readiness.modelInstalled === false) {
    return { title: 'Almost', subtitle: "One download and you're set." };
  }
  return { title: 'Ready', subtitle: 'Name it if you like, then start talking.' };
}

export function counterNote(total, vsYesterday) {
  if (!total) return 'Clean so far. Suspicious.';
  if (vsYesterday > 0) return `${vsYesterday} more than yesterday.`;
  if (vsYesterday < 0) return `${-vsYesterday} fewer than yesterday.`;
  return 'Dead level with yesterday.';
}

export function stopMessage(snapshot) {
  const d = formatDuration(snapshot.elapsedSecs);
  if (!snapshot.total) return `Clean session — ${d} without a slip.`;
  return `${plural(snapshot.total, 'slip')} in ${d}. It's on your record.`;
}

export function barHeight(level) {
  return Math.round(4 + Math.min(1, Math.sqrt(Math.max(0, level)) * 1.6) * 34);
}

export function pushLevel(history, level) {
  const next = [...history, Number(level) || 0];
  while (next.length > WAVE_BARS) next.shift();
  return next;
}

// Heights and peak marks of the bars for a level history.
export function waveBars(history) {
  const max = Math.max(...history);
  return history.map((h) => ({ height: barHeight(h), peak: max > PEAK_THRESHOLD && h === max }));
}

// Folds a transcript event into the kept lines.
export function foldTranscript(lines, interim, event) {
  let committed = lines;
  if (Array.isArray(event?.committed) && event.committed.length > 0) {
    committed = [...lines, event.committed];
    while (committed.length > MAX_LINES) committed.shift();
  }
  const now = Array.isArray(event?.interim) ? event.interim : interim;
  return { lines: committed, interim: now };
}

function lineParagraph(segments, attrs = {}) {
  return makeElement(
    'p',
    attrs,
    ...segments.map((seg) => (seg.tile ? makeElement('span', { class: 'tile' }, seg.text) : seg.text)),
  );
}

export function liveView(ctx, client = commandClient) {
  let lines = [];
  let interim = [];
  let lastSlip = null;
  let levels = new Array(WAVE_BARS).fill(0);
  let pollTimer = null;
  let pollGeneration = 0;

  const title = makeElement('span', { class: 'page-title' }, 'Ready');
  const subtitle = makeElement('p', {}, '');
  const controls = makeElement('div', { class: 'live__controls' });
  const bars = Array.from({ length: WAVE_BARS }, () => makeElement('span'));
  const wave = makeElement('div', { class: 'wave', 'aria-hidden': 'true' }, ...bars);
  const stopButton = makeElement('button', { class: 'btn', type: 'button' }, 'Stop');
  const nameField = makeElement('input', {
    type: 'text',
    id: 'session-name',
    placeholder: 'Name this session (optional)',
    maxlength: 60,
  });
  const startButton = makeElement('button', { class: 'btn btn--primary', type: 'button' }, 'Start');
  const startGroup = makeElement('div', { class: 'session-start' }, nameField, startButton);
  const transcript = makeElement('div', { class: 'transcript', style: 'flex:1;min-height:0' });
  const rail = makeElement('div', { class: 'rail' });
  const body = makeElement('div', { class: 'live' }, transcript, rail);
  const head = makeElement(
    'div',
    { class: 'view__head' },
    makeElement('div', { style: 'display:flex;flex-direction:column;gap:6px;min-width:0' }, title, subtitle),
    controls,
  );
  const el = makeElement('div', { style: 'display:contents' }, head, body);
  let counterFigure = null;

  function drawWave() {
    waveBars(levels).forEach((bar, i) => {
      bars[i].style.height = `${bar.height}px`;
      bars[i].classList.toggle('wave--peak', bar.peak);
    });
  }

  function feedLevel(level) {
    levels = pushLevel(levels, level);
    drawWave();
  }

  function renderTranscript() {
    clear(transcript);
    transcript.append(makeElement('span', { class: 'eyebrow' }, 'Transcript'));
    if (ctx.settings && ctx.settings.showTranscript === false) {
      transcript.append(
        makeElement(
          'p',
          { class: 'transcript__off' },
          'The transcript is hidden in Settings. The beep and the count still work — nothing is being written down either way.',
        ),
      );
      return;
    }
    const listening = listens(ctx.session);
    if (!listening && lines.length === 0) {
      transcript.append(
        makeElement(
          'p',
          { class: 'transcript__off' },
          'Start a session and this fills up as you talk. It is never saved, and it clears itself the moment you stop.',
        ),
      );
      return;
    }
    for (const line of lines) transcript.append(lineParagraph(line));
    if (interim.length > 0) transcript.append(lineParagraph(interim, { class: 'transcript__now' }));
    if (listening) {
      transcript.append(makeElement('div', { class: 'transcript__listening' }, makeElement('i'), 'still listening…'));
    }
    transcript.scrollTop = transcript.scrollHeight;
  }

  function renderRail() {
    clear(rail);
    const session = ctx.session;
    if (lastSlip) {
      const yes = makeElement('button', { class: 'bleeped__yes', type: 'button' }, 'Fair enough');
      const no = makeElement('button', { class: 'bleeped__no', type: 'button' }, 'Not a swear');
      yes.addEventListener('click', () => {
        lastSlip = null;
        renderRail();
      });
      no.addEventListener('click', dismiss);
      rail.append(
        makeElement(
          'div',
          { class: 'bleeped', role: 'status' },
          makeElement(
            'div',
            { class: 'bleeped__head' },
            makeElement('div', { class: 'mark mark--apricot', 'aria-hidden': 'true' }, makeElement('span', {}, 'F')),
            makeElement('span', { class: 'bleeped__title' }, 'Bleeped'),
          ),
          makeElement('span', { class: 'bleeped__line' }, "That one's going on your record."),
          makeElement('div', { class: 'bleeped__actions' }, yes, no),
        ),
      );
    }
    const total = session ? session.total ?? 0 : 0;
    const vs = session ? session.vsYesterday ?? 0 : 0;
    counterFigure = makeElement('span', { class: 'counter__figure' }, String(total));
    rail.append(
      makeElement(
        'div',
        { class: 'card counter' },
        makeElement('span', { class: 'eyebrow' }, 'This session'),
        counterFigure,
        makeElement('span', { class: 'counter__note' }, counterNote(total, vs)),
      ),
    );
    const top = session && Array.isArray(session.top) ? session.top : [];
    rail.append(
      makeElement(
        'div',
        { class: 'card hits' },
        makeElement('span', { class: 'eyebrow' }, 'Greatest hits'),
        ...(top.length > 0
          ? top.map((word) =>
              makeElement(
                'div',
                { class: 'hits__row' },
                makeElement('span', { class: 'tile' }, word.censored),
                makeElement('b', {}, String(word.count)),
              ),
            )
          : [makeElement('span', { class: 'empty' }, 'Nothing yet.')]),
      ),
    );
  }

  function render() {
    const session = ctx.session;
    const readiness = ctx.readiness ?? {};
    const listening = listens(session);
    const heading = liveHeading(session, readiness);
    title.textContent = heading.title;
    subtitle.textContent = heading.subtitle;

    clear(controls);
    if (listening) controls.append(wave, stopButton);
    else if (readiness.modelInstalled) controls.append(startGroup);

    if (!readiness.modelInstalled && !listening) {
      clear(body);
      body.style.gridTemplateColumns = 'minmax(0,1fr)';
      const getModel = makeElement('button', { class: 'btn btn--primary', type: 'button' }, 'Get the model');
      getModel.addEventListener('click', () => ctx.go('settings'));
      body.append(
        makeElement(
          'div',
          { class: 'gate' },
          makeElement('h2', {}, 'One download first'),
          makeElement(
            'p',
            {},
            "Vexmoor listens on your own machine, which means it needs a speech model here rather than in somebody's cloud. This is the only time the app uses the network.",
          ),
          getModel,
          makeElement(
            'p',
            { class: 'note' },
            `Pick a size in Settings — the ${readiness.model} model is selected.`,
          ),
        ),
      );
      counterFigure = null;
      return;
    }
    if (transcript.parentNode !== body) {
      clear(body);
      body.style.gridTemplateColumns = '';
      body.append(transcript, rail);
    }
    renderTranscript();
    renderRail();
  }

  function startPolling() {
    if (pollTimer !== null) return;
    const generation = ++pollGeneration;
    pollTimer = setInterval(() => {
      client.sessionSnapshot().then(
        (snapshot) => {
          // An answer to a tick sent before polling stopped would bring back
          // a session that has already ended.
          if (generation !== pollGeneration || pollTimer === null) return;
          if (snapshot === null || snapshot === undefined) {
            stopPolling();
            ctx.setSession(null);
            render();
            return;
          }
          ctx.setSession(snapshot);
          feedLevel(snapshot.level);
          subtitle.textContent = sessionSubtitle(snapshot);
          if (counterFigure) counterFigure.textContent = String(snapshot.total ?? 0);
        },
        () => {},
      );
    }, POLL_MS);
  }

  function stopPolling() {
    if (pollTimer === null) return;
    clearInterval(pollTimer);
    pollTimer = null;
    pollGeneration += 1;
    feedLevel(0);
  }

  function resetSessionState() {
    lines = [];
    interim = [];
    lastSlip = null;
  }

  async function start() {
    startButton.disabled = true;
    try {
      const snapshot = await client.startSession(nameField.value);
      ctx.setSession(snapshot);
      resetSessionState();
      render();
      startPolling();
    } catch (err) {
      ctx.toast(errorText(err));
    } finally {
      startButton.disabled = false;
    }
  }

  async function stop() {
    stopButton.disabled = true;
    try {
      const snapshot = await client.stopSession();
      ctx.setSession(null);
      stopPolling();
      resetSessionState();
      render();
      ctx.toast(stopMessage(snapshot));
    } catch (err) {
      ctx.toast(errorText(err));
    } finally {
      stopButton.disabled = false;
    }
  }

  async function dismiss() {
    if (!lastSlip || !lastSlip.phrase) return;
    try {
      const snapshot = await client.dismissSlip(lastSlip.phrase);
      ctx.setSession(snapshot);
      lastSlip = null;
      renderRail();
      ctx.toast("Taken off the count. It won't trip on that again.");
    } catch (err) {
      ctx.toast(errorText(err));
    }
  }

  startButton.addEventListener('click', start);
  stopButton.addEventListener('click', stop);
  onEnter(nameField, start);
  drawWave();

  // The transcript reads from its bottom: when its room changes (a toast
  // lifts its last line clear, the window is resized) a transcript that was
  // at its bottom stays there.
  let atBottom = true;
  transcript.addEventListener('scroll', () => {
    atBottom = transcript.scrollTop + transcript.clientHeight >= transcript.scrollHeight - 2;
  });
  const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
    if (atBottom) transcript.scrollTop = transcript.scrollHeight;
  }) : null;

  return {
    el,
    mounted() {
      render();
      resized?.observe(transcript);
      if (listens(ctx.session)) startPolling();
      else if (ctx.readiness && ctx.readiness.modelInstalled) nameField.focus();
    },
    unmount() {
      stopPolling();
      resized?.disconnect();
    },
    onTranscript(event) {
      ({ lines, interim } = foldTranscript(lines, interim, event));
      if (!ctx.settings || ctx.settings.showTranscript !== false) renderTranscript();
    },
    onSlip(event) {
      lastSlip = event;
      // The gate has no rail; the slip still waits for the next render.
      if (rail.parentNode === body) renderRail();
    },
    onStopped() {
      stopPolling();
      ctx.setSession(null);
      lines = [];
      interim = [];
      render();
    },
  };
}
