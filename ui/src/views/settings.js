// The settings screen: every change is saved at once, then the app context
// reloads and draws a fresh instance of this screen (boost changes excepted,
// so a running level check survives them).
import { commandClient } from '../commands.js';
import { errorText, openFile } from '../bridge.js';
import { makeElement, rerender } from '../dom.js';
import { formatBytes } from '../format.js';
import { confirmDialog } from '../dialog.js';

export const LEVEL_POLL_MS = 100;
export const LEVEL_DECAY = 0.88;
export const DOWNLOAD_POLL_MS = 400;

export const volumeLabel = (v) => `${Math.round(v * 100)}%`;
export const lengthLabel = (v) => `${Number(v).toFixed(1)}×`;
export const gapLabel = (ms) => (Number(ms) === 0 ? 'none' : `${(ms / 1000).toFixed(1)}s`);
export const boostLabel = (v) => `${Number(v).toFixed(1)}×`;

// The file name of a path, after its last slash or backslash.
export function fileName(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut >= 0 ? path.slice(cut + 1) : path;
}

// The boost that would put the peak near 0.55, or null when the peak is too
// small to judge from.
export function autoBoost(current, peak) {
  if (!(peak > 0.005)) return null;
  const wanted = Math.min(20, Math.max(1, (current * 0.55) / peak));
  return Math.floor(wanted * 2 + 0.5) / 2;
}

export function levelVerdict(peak) {
  if (peak < 0.02) return { text: 'Not hearing anything yet — talk at the volume you normally would.', offerSet: false };
  if (peak < 0.1) return { text: 'Too quiet. At this level only the loud half of a sentence gets transcribed.', offerSet: true };
  if (peak > 0.95) return { text: 'Too loud — it is hitting the ceiling and distorting. Turn the boost down.', offerSet: true };
  return { text: 'That is a good level.', offerSet: false };
}

export function meterLook(shown, peak) {
  return {
    width: Math.min(100, Math.round(shown * 100)),
    state: peak > 0.95 ? 'hot' : peak >= 0.1 ? 'good' : 'low',
  };
}

const sliders = [
  { key: 'volume', label: 'Volume', text: 'How loud the beep is. Independent of the system volume.', min: 0, max: 1, step: 0.05, show: volumeLabel },
  { key: 'beepLength', label: 'Length', text: 'Stretch or shorten the sound.', min: 0.5, max: 2, step: 0.1, show: lengthLabel },
  {
    key: 'beepCooldownMs',
    label: 'Gap between beeps',
    text: 'A sentence with four swears in it becomes one long noise without this.',
    min: 0,
    max: 3000,
    step: 100,
    show: gapLabel,
  },
];

// What one instance of this screen hands to the next across the reload that
// replaces it: where the user was (scroll position and focused control), and
// whether a download the user started still waits to be reported. It lives
// as long as the page.
export function createCarry() {
  return { place: null, download: false };
}
const pageCarry = createCarry();

// Names a control so that the same control can be found in a rebuilt screen:
// its tag, its label (aria-label, or the text of its strong, or its own
// text) and the label of the row or model it sits in.
export function controlKey(control) {
  const own = control.getAttribute('aria-label') ?? (control.querySelector('strong') ?? control).textContent;
  const owner = control.closest('.model, .row')?.querySelector('strong')?.textContent ?? '';
  return `${control.tagName}|${own}|${owner}`;
}

const focusable = 'button, input, select, [tabindex]';

export function settingsView(ctx, client = commandClient, shell = { openFile, confirm: confirmDialog }, carry = pageCarry) {
  let working = { ...ctx.settings };
  let sounds = [];
  let models = [];
  let inputs = [];
  let dataFolder = '';
  let alive = true;
  let downloadTimer = null;
  let checkRunning = false;
  let checkTimer = null;
  let shown = 0;
  let peak = 0;

  const body = makeElement('div', { class: 'settings' });
  const el = makeElement(
    'div',
    { style: 'display:contents' },
    makeElement(
      'div',
      { class: 'view__head' },
      makeElement('span', { class: 'page-title' }, 'Settings'),
      makeElement('p', {}, 'Sound, microphone, and how much of this ever leaves the machine. (None.)'),
    ),
    body,
  );

  // Level check elements live across renders of this instance.
  const meterFill = makeElement('i');
  const meter = makeElement('div', { class: 'meter' }, meterFill);
  const verdict = makeElement('span', { class: 'mictest__verdict' });
  const checkButton = makeElement('button', { class: 'btn btn--small', type: 'button' }, 'Check my level');
  const setButton = makeElement('button', { class: 'btn btn--small btn--primary', type: 'button' }, 'Set it for me');
  let boostSlider = null;
  let boostValue = null;

  const toastError = (err) => ctx.toast(errorText(err));

  function drawMeter() {
    const look = meterLook(shown, peak);
    meterFill.style.width = `${look.width}%`;
    meter.dataset.state = look.state;
    meterFill.dataset.state = look.state;
    const v = levelVerdict(peak);
    verdict.textContent = checkRunning ? v.text : '';
    setButton.hidden = !(checkRunning && v.offerSet);
  }

  // The reload draws a new instance of this screen; it takes up the place
  // the user was at, so a saved change does not throw them back to the top.
  async function reload() {
    const view = el.closest('.view');
    const active = body.ownerDocument.activeElement;
    carry.place = {
      top: view ? view.scrollTop : 0,
      focus: active && active !== body && body.contains(active) ? controlKey(active) : null,
    };
    try {
      await ctx.reload();
    } catch (err) {
      carry.place = null;
      throw err;
    }
  }

  function takePlace(place) {
    if (!place) return;
    if (place.focus) {
      const control = [...body.querySelectorAll(focusable)].find((c) => !c.disabled && controlKey(c) === place.focus);
      control?.focus({ preventScroll: true });
    }
    const view = el.closest('.view');
    if (view && place.top > 0) view.scrollTop = place.top;
  }

  async function save(change) {
    Object.assign(working, change);
    try {
      working = await client.saveSettings({ ...working });
      await reload();
      return true;
    } catch (err) {
      toastError(err);
      working = { ...ctx.settings };
      render();
      return false;
    }
  }

  async function saveBoost(value) {
    working.inputGain = value;
    if (boostSlider) {
      boostSlider.value = String(value);
      boostValue.textContent = boostLabel(value);
    }
    try {
      working = await client.saveSettings({ ...working });
    } catch (err) {
      toastError(err);
      return;
    }
    ctx.applySettings(working);
    if (boostSlider) {
      boostSlider.value = String(working.inputGain);
      boostValue.textContent = boostLabel(working.inputGain);
    }
    peak = 0;
    shown = 0;
    drawMeter();
  }

  async function startCheck() {
    try {
      await client.micTestStart();
    } catch (err) {
      toastError(err);
      return;
    }
    if (!alive) {
      // The screen went away while the test was starting: nothing would
      // ever stop it, so the microphone would stay open.
      client.micTestStop().catch(() => {});
      return;
    }
    if (checkRunning) return;
    checkRunning = true;
    checkButton.textContent = 'Stop';
    drawMeter();
    checkTimer = setInterval(() => {
      client.micLevel().then(
        (x) => {
          if (!checkRunning) return;
          const level = Number(x) || 0;
          shown = Math.max(level, shown * LEVEL_DECAY);
          peak = Math.max(peak, level);
          drawMeter();
        },
        () => {},
      );
    }, LEVEL_POLL_MS);
  }

  function stopCheck() {
    clearInterval(checkTimer);
    checkTimer = null;
    checkRunning = false;
    shown = 0;
    peak = 0;
    checkButton.textContent = 'Check my level';
    client.micTestStop().catch(() => {});
    drawMeter();
  }

  checkButton.addEventListener('click', () => (checkRunning ? stopCheck() : startCheck()));
  setButton.addEventListener('click', () => {
    const boost = autoBoost(working.inputGain, peak);
    if (boost !== null) saveBoost(boost);
  });

  function startDownloadPoll() {
    if (downloadTimer !== null || !alive) return;
    const timer = setInterval(() => {
      client.downloadStatus().then(
        async (status) => {
          if (downloadTimer !== timer) return;
          const box = body.querySelector('#download-progress');
          if (!box) return;
          if (status.active) {
            const done = formatBytes(status.downloadedBytes);
            const total = formatBytes(status.totalBytes);
            box.replaceChildren(
              makeElement('p', { class: 'note' }, `Downloading — ${done} of ${total}`),
              makeElement(
                'div',
                { class: 'progress' },
                makeElement('i', { style: `width:${(Number(status.fraction || 0) * 100).toFixed(1)}%` }),
              ),
            );
            return;
          }
          stopDownloadPoll();
          await reportDownload(status);
        },
        () => {},
      );
    }, DOWNLOAD_POLL_MS);
    downloadTimer = timer;
  }

  // A download that has ended, reported once: its error, or that the model
  // is ready; then the screen is drawn again with the new model list.
  async function reportDownload(status) {
    carry.download = false;
    ctx.toast(status.error ? String(status.error) : 'Model ready. You can start a session.');
    try {
      models = await client.models();
    } catch {
      // The reload below draws a fresh screen with its own lists.
    }
    reload().catch(() => {});
  }

  function stopDownloadPoll() {
    clearInterval(downloadTimer);
    downloadTimer = null;
  }

  function row(label, text, ...controls) {
    return makeElement(
      'div',
      { class: 'row' },
      makeElement('div', { class: 'row__label' }, label ? makeElement('strong', {}, label) : null, text ? makeElement('span', {}, text) : null),
      ...controls,
    );
  }

  function switchRow(label, text, key) {
    const sw = makeElement('button', {
      class: 'switch',
      type: 'button',
      role: 'switch',
      'aria-checked': working[key] ? 'true' : 'false',
      'aria-label': label,
    });
    sw.addEventListener('click', () => save({ [key]: !working[key] }));
    return row(label, text, sw);
  }

  function slider({ min, max, step, value, label, onSave, show }) {
    const input = makeElement('input', { type: 'range', min, max, step, value, 'aria-label': label });
    input.value = String(value);
    const shownValue = makeElement('span', { class: 'row__value' }, show(value));
    input.addEventListener('input', () => {
      shownValue.textContent = show(Number(input.value));
    });
    input.addEventListener('change', () => onSave(Number(input.value)));
    return { input, shownValue };
  }

  function beepGroup() {
    const tiles = makeElement('div', { class: 'sounds' });
    for (const sound of sounds) {
      const custom = sound.id === 'custom';
      const blurb = custom && working.customSound ? fileName(working.customSound) : sound.blurb;
      const tile = makeElement(
        'button',
        { class: 'sound', type: 'button', 'aria-pressed': working.sound === sound.id ? 'true' : 'false' },
        makeElement('strong', {}, sound.label),
        makeElement('span', {}, blurb),
      );
      tile.addEventListener('click', () => (custom ? chooseCustom() : pickSound(sound.id)));
      tiles.append(tile);
    }
    const rows = sliders.map((s) => {
      const { input, shownValue } = slider({
        min: s.min,
        max: s.max,
        step: s.step,
        value: working[s.key],
        label: s.label,
        show: s.show,
        onSave: (v) => save({ [s.key]: v }),
      });
      return row(s.label, s.text, input, shownValue);
    });
    const play = makeElement('button', { class: 'btn btn--small', type: 'button' }, 'Play it');
    play.addEventListener('click', () => client.testSound(working.sound).catch(toastError));
    return makeElement('section', { class: 'group' }, makeElement('h3', {}, 'The beep'), tiles, ...rows, row(null, null, play));
  }

  function pickSound(id) {
    client.testSound(id).catch(() => {});
    save({ sound: id });
  }

  async function chooseCustom() {
    let path;
    try {
      path = await shell.openFile('Choose a sound');
    } catch (err) {
      toastError(err);
      return;
    }
    if (path === null || path === undefined || path === '') return;
    try {
      const name = await client.setCustomSound(path);
      working = await client.getSettings();
      ctx.toast(`Using ${name}.`);
      await reload();
    } catch (err) {
      toastError(err);
    }
  }

  function microphoneGroup() {
    const select = makeElement(
      'select',
      { 'aria-label': 'Input device' },
      makeElement('option', { value: '' }, 'System default'),
      ...inputs.map((d) => makeElement('option', { value: d.name }, d.isDefault ? `${d.name} (default)` : d.name)),
    );
    select.value = working.inputDevice ?? '';
    select.addEventListener('change', () => save({ inputDevice: select.value === '' ? null : select.value }));
    const boost = slider({
      min: 1,
      max: 20,
      step: 0.5,
      value: working.inputGain,
      label: 'Input boost',
      show: boostLabel,
      onSave: saveBoost,
    });
    boostSlider = boost.input;
    boostValue = boost.shownValue;
    drawMeter();
    return makeElement(
      'section',
      { class: 'group' },
      makeElement('h3', {}, 'Microphone'),
      row('Input', 'Changing this takes effect on the next session.', select),
      inputs.length === 0 ? makeElement('p', { class: 'note' }, "Your computer isn't reporting any input device right now.") : null,
      row(
        'Input boost',
        'Turn this up if your microphone is quiet. Takes effect immediately, mid-session included.',
        boost.input,
        boost.shownValue,
      ),
      makeElement(
        'div',
        { class: 'mictest' },
        makeElement(
          'p',
          { class: 'note' },
          'Some microphones — laptop built-ins especially — arrive so quiet that ordinary speech barely registers, and then only the loudest words get transcribed. Start the check below, talk the way you normally talk, and set the boost so the bar sits in the marked band.',
        ),
        meter,
        verdict,
        makeElement('div', { class: 'mictest__buttons' }, checkButton, setButton),
      ),
    );
  }

  function modelGroup() {
    const list = makeElement('div', { class: 'models' });
    for (const model of models) {
      const buttons = [];
      if (model.installed) {
        const inUse = working.model === model.size;
        const use = makeElement('button', { class: 'btn btn--small', type: 'button', disabled: inUse }, inUse ? 'In use' : 'Use this');
        use.addEventListener('click', () => save({ model: model.size }));
        const del = makeElement('button', { class: 'btn btn--small danger', type: 'button' }, 'Delete');
        del.addEventListener('click', () => deleteModel(model.size));
        buttons.push(use, del);
      } else {
        const get = makeElement('button', { class: 'btn btn--small btn--primary', type: 'button' }, `Download ${formatBytes(model.approxBytes)}`);
        get.addEventListener('click', () => download(model.size));
        buttons.push(get);
      }
      list.append(
        makeElement(
          'div',
          { class: 'model', 'data-selected': working.model === model.size ? 'true' : 'false' },
          makeElement('div', { class: 'model__body' }, makeElement('strong', {}, model.label), makeElement('span', {}, model.blurb)),
          ...buttons,
        ),
      );
    }
    return makeElement(
      'section',
      { class: 'group' },
      makeElement('h3', {}, 'Speech model'),
      makeElement(
        'p',
        { class: 'note' },
        'Transcription runs here, on this machine. Downloading a model is the only network request Vexmoor ever makes — after that it works with the wifi off.',
      ),
      list,
      makeElement('div', { id: 'download-progress' }),
    );
  }

  async function download(size) {
    try {
      await client.startModelDownload(size);
    } catch (err) {
      toastError(err);
      return;
    }
    // The download may end before any screen asks about it (no network: at
    // once); whichever screen asks next reports it, active or not.
    carry.download = true;
    // On success the reload's fresh screen picks the download up when it mounts.
    if (!(await save({ model: size }))) startDownloadPoll();
  }

  async function deleteModel(size) {
    if (!(await shell.confirm('Delete this model? You can download it again later.'))) return;
    try {
      await client.deleteModel(size);
      await reload();
    } catch (err) {
      toastError(err);
    }
  }

  function screenGroup() {
    const masking = makeElement(
      'select',
      { 'aria-label': 'How words are masked' },
      makeElement('option', { value: 'initial' }, 'F*** — first letter only'),
      makeElement('option', { value: 'vowels' }, 'F*CK — vowels hidden'),
    );
    masking.value = working.censor;
    masking.addEventListener('change', () => save({ censor: masking.value }));
    return makeElement(
      'section',
      { class: 'group' },
      makeElement('h3', {}, 'On screen'),
      row('Masking', 'How a caught word is drawn on its tile.', masking),
      switchRow('Show the transcript', 'Off hides the words but keeps the beep and the counts. Either way nothing is written down.', 'showTranscript'),
      switchRow('Keep window on top', 'Stays above other windows so you can see the count while you work.', 'alwaysOnTop'),
    );
  }

  function keptGroup() {
    const wipe = makeElement('button', { class: 'btn btn--small danger', type: 'button' }, 'Delete all stats');
    wipe.addEventListener('click', async () => {
      const yes = await shell.confirm('Delete every session and every count, permanently? The history screen starts from nothing.');
      if (!yes) return;
      try {
        await client.clearAllStats();
        ctx.toast('Gone. Clean slate.');
      } catch (err) {
        toastError(err);
      }
    });
    return makeElement(
      'section',
      { class: 'group' },
      makeElement('h3', {}, "What's kept"),
      makeElement(
        'p',
        { class: 'note' },
        'Audio is held in memory for about fifteen seconds at a time and then dropped. The transcript exists only while a session is running. What survives is the count per word, the length of each session, and how far into it each slip landed — that last part is what makes cleanest hour and best streak possible.',
      ),
      makeElement('p', { class: 'note' }, 'Two small files, here:', makeElement('br'), makeElement('code', {}, dataFolder)),
      row(null, null, wipe),
    );
  }

  function render() {
    rerender(body, () => {
      if (sounds.length === 0) {
        body.append(makeElement('p', { class: 'note' }, 'Loading…'));
        return;
      }
      body.append(beepGroup(), microphoneGroup(), modelGroup(), screenGroup(), keptGroup());
    });
  }

  return {
    el,
    async mounted() {
      // Only the instance right after the reload takes the place up.
      const place = carry.place;
      carry.place = null;
      render();
      try {
        [sounds, models, inputs, dataFolder] = await Promise.all([client.sounds(), client.models(), client.inputs(), client.dataFolder()]);
        working = { ...ctx.settings };
      } catch (err) {
        toastError(err);
      }
      if (!alive) return;
      render();
      takePlace(place);
      let status = null;
      try {
        status = await client.downloadStatus();
      } catch {
        // Nothing to pick up.
      }
      if (!alive || !status) return;
      if (status.active) startDownloadPoll();
      else if (carry.download && downloadTimer === null && body.querySelector('#download-progress')) await reportDownload(status);
    },
    unmount() {
      alive = false;
      stopDownloadPoll();
      if (checkRunning) stopCheck();
    },
  };
}
