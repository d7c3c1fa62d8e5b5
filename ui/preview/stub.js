// A stand-in for the window shell and the back end, for looking at the page
// in an ordinary browser (see shot.sh). Never part of the build.
(() => {
  const params = new URLSearchParams(location.search);
  const scene = params.get('scene') || 'ready';
  const settings = {
    inputDevice: null, inputGain: 1.5, sound: 'censor', volume: 0.8, beepLength: 1,
    customSound: null, model: 'base', censor: 'initial', beepCooldownMs: 700,
    showTranscript: true, alwaysOnTop: false,
  };
  const installed = { tiny: false, base: scene !== 'nomodel', small: false };
  let session = null;
  if (scene === 'listening') {
    session = {
      name: 'Morning standup', elapsedSecs: 67, total: 3,
      top: [{ censored: 'F***', count: 2 }, { censored: 'D***', count: 1 }],
      listening: true, device: 'Built-in Microphone', level: 0.3, vsYesterday: -2,
    };
  }
  const words = (list) => list.map(([phrase, censored, enabled = true, custom = false]) => ({ phrase, censored, enabled, custom }));
  const wordList = {
    tiers: [
      { tier: 'mild', label: 'Mild', blurb: 'Damn, hell, crap. The stuff your gran says.', enabled: true,
        words: words([['crap', 'C***'], ['damn', 'D***'], ['hell', 'H***', false], ['frick', 'F****', true, true]]) },
      { tier: 'strong', label: 'Strong', blurb: 'The ones that get bleeped on television.', enabled: true,
        words: words([['fuck', 'F***'], ['shit', 'S***'], ['bollocks', 'B*******']]) },
      { tier: 'blasphemy', label: 'Blasphemy', blurb: 'Taking names in vain.', enabled: false,
        words: words([['goddamn', 'G******'], ['jesus christ', 'J**** C*****']]) },
      { tier: 'slur', label: 'Slurs', blurb: 'Off by default. Add your own if you need them.', enabled: false, words: [] },
    ],
    allowed: ['assassin', 'classic', 'scunthorpe', 'shift', 'shiitake'],
    userAllowed: ['shiitake'],
  };
  const day = (i) => {
    const d = new Date(2026, 11, 12 - 29 + i);
    const iso = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    return { date: iso, initial: 'SMTWTFS'[d.getDay()], slips: (i * 7) % 5, listenedMins: 20 + i, isToday: i === 29 };
  };
  const history = (range) => ({
    range,
    totalSlips: 23,
    days: range === 'today'
      ? [9, 10, 11, 12, 13, 14].map((h, i) => ({ date: `${h % 12 || 12} ${h < 12 ? 'AM' : 'PM'}`, initial: `${h % 12 || 12}${h < 12 ? 'a' : 'p'}`, slips: [2, 0, 5, 1, 0, 3][i], listenedMins: 30, isToday: h === 14 }))
      : Array.from({ length: range === 'week' ? 7 : 30 }, (_, i) => day(range === 'week' ? 23 + i : i)),
    topWords: [{ censored: 'F***', count: 9 }, { censored: 'S***', count: 6 }, { censored: 'D***', count: 4 }],
    recent: [
      { id: '20261212-091500', name: 'Morning standup', slips: 4, when: 'Today, 9:15 AM', duration: '32 min' },
      { id: '20261211-140000', name: 'Pairing with Sam', slips: 0, when: 'Yesterday, 2:00 PM', duration: '1 h 5 min' },
    ],
    cleanestHour: '10 AM',
    bestStreak: '24 MIN',
    listenedMins: 97,
    sessionsCount: 2,
  });
  const models = () => [
    { size: 'tiny', label: 'Fast', blurb: '75 MB · quickest beep, misses mumbling', installed: installed.tiny, approxBytes: 77700000 },
    { size: 'base', label: 'Balanced', blurb: '150 MB · the right choice for most machines', installed: installed.base, approxBytes: 147950000 },
    { size: 'small', label: 'Accurate', blurb: '490 MB · best in noise, wants a few cores', installed: installed.small, approxBytes: 487600000 },
  ];
  const sounds = [
    ['censor', 'Classic censor', 'The 1 kHz television tone.'],
    ['double-beep', 'Double beep', 'Two quick chirps. Easier on a long call.'],
    ['air-horn', 'Air horn', 'You will not miss it. You may resent it.'],
    ['bell', 'Bell', 'A struck bell. Fittingly holy.'],
    ['boing', 'Boing', 'Cartoon spring. Softens the blow.'],
    ['buzzer', 'Buzzer', 'Arcade wrong-answer buzzer.'],
    ['tick', 'Tick', 'Almost silent. Counts without announcing.'],
    ['custom', 'Custom file', 'Any .wav or .mp3 on your machine.'],
  ].map(([id, label, blurb]) => ({ id, label, blurb }));

  const commands = {
    get_settings: () => settings,
    save_settings: ({ incoming }) => Object.assign(settings, incoming),
    readiness: () => ({ modelInstalled: installed[settings.model], model: settings.model, hasMicrophone: scene !== 'nomic' }),
    session_snapshot: () => session,
    inputs: () => [{ name: 'Built-in Microphone', isDefault: true }, { name: 'USB Podcast Mic', isDefault: false }],
    sounds: () => sounds,
    models,
    data_folder: () => '/home/you/.local/share/com.corvane.vexmoor',
    download_status: () => ({ active: scene === 'downloading', fraction: 0.42, downloadedBytes: 62100000, totalBytes: 147950000, error: null }),
    mic_level: () => Math.random() * 0.5,
    mic_test_start: () => 'Built-in Microphone',
    mic_test_stop: () => null,
    word_list: () => wordList,
    history: ({ range }) => history(range),
    start_session: ({ name }) => (session = { name: name.trim() || '9:05 PM session', elapsedSecs: 0, total: 0, top: [], listening: true, device: 'Built-in Microphone', level: 0, vsYesterday: 0 }),
    stop_session: () => { const s = { ...session, listening: false }; session = null; return s; },
    test_sound: () => null,
  };
  window.webkit = {
    messageHandlers: {
      vexmoor: {
        postMessage({ cmd, args }) {
          if (cmd.startsWith('shell:')) return Promise.resolve(null);
          const body = commands[cmd];
          if (!body) return Promise.reject(new Error(`command ${cmd} not found`));
          return Promise.resolve(JSON.parse(JSON.stringify(body(args) ?? null)));
        },
      },
    },
  };
  const route = params.get('route');
  const after = () => {
    if (route) document.querySelector(`[data-route="${route}"]`)?.click();
    if (scene === 'listening') {
      setTimeout(() => {
        const send = (name, payload) => window.__vexmoorEvent?.(name, payload);
        send('vx://transcript', { interim: [], committed: [{ text: 'okay so the build is broken again and ', tile: false }, { text: 'F***', tile: true }, { text: ' it', tile: false }] });
        send('vx://transcript', { interim: [], committed: [{ text: 'who pushed on a Friday', tile: false }] });
        send('vx://transcript', { interim: [{ text: 'right, let me look at the ', tile: false }, { text: 'D***', tile: true }, { text: ' logs', tile: false }], committed: null });
        send('vx://slip', { censored: 'D***', tier: 'mild', phrase: 'damn', total: 3, top: session.top });
      }, 100);
    }
    const scroll = params.get('scroll');
    if (scroll) setTimeout(() => { document.getElementById('view').scrollTop = Number(scroll); }, 300);
    const pill = params.get('pill');
    if (pill) setTimeout(() => [...document.querySelectorAll('.pill')].find((b) => b.textContent === pill)?.click(), 50);
    if (params.get('toast')) setTimeout(() => window.__vexmoorEvent?.('vx://error', params.get('toast')), 150);
  };
  window.addEventListener('load', () => setTimeout(after, 50));
})();
