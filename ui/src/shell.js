// The frame around the four screens: routes, chrome, the app context every
// screen receives, the event subscriptions and start-up.
import { clear, makeElement } from './dom.js';
import { errorText } from './bridge.js';
import { eventNames } from './commands.js';

export const routes = [
  { id: 'live', label: 'Live session', theme: 'light' },
  { id: 'history', label: 'History', theme: 'dark' },
  { id: 'words', label: 'Word list', theme: 'dark' },
  { id: 'settings', label: 'Settings', theme: 'dark' },
];

export const routeTitles = {
  live: 'Live session',
  history: 'History',
  words: 'Word list',
  settings: 'Settings',
};

// Which text the sidebar's input line shows.
export function deviceLine(session, settings) {
  if (session && session.device) return session.device;
  if (settings && settings.inputDevice) return settings.inputDevice;
  return 'System default';
}

// deps: { doc, client, win, listen, toast, views: {live, history, words, settings}, userAgent }
export function createPage(deps) {
  const { doc, client, win, listen, toast, views } = deps;
  const state = {
    route: 'live',
    settings: undefined,
    readiness: undefined,
    session: null,
    view: null,
  };
  const $ = (id) => doc.getElementById(id);

  const context = {
    get settings() {
      return state.settings;
    },
    get session() {
      return state.session;
    },
    get readiness() {
      return state.readiness;
    },
    get route() {
      return state.route;
    },
    toast: (text) => toast(text),
    go(route) {
      if (route === state.route) return;
      if (!routes.some((r) => r.id === route)) return;
      state.route = route;
      render();
    },
    refresh() {
      render();
    },
    async reload() {
      const [settings, readiness] = await Promise.all([client.getSettings(), client.readiness()]);
      state.settings = settings;
      state.readiness = readiness;
      render();
    },
    applySettings(settings) {
      state.settings = settings;
      syncChrome();
    },
    setSession(snapshot) {
      state.session = snapshot ?? null;
      syncChrome();
    },
    syncChrome() {
      syncChrome();
    },
  };

  function renderNav() {
    const nav = $('nav');
    clear(nav);
    for (const route of routes) {
      const button = makeElement(
        'button',
        {
          class: 'nav__item',
          type: 'button',
          'data-route': route.id,
          'aria-current': route.id === state.route ? 'page' : null,
        },
        route.label,
      );
      button.addEventListener('click', () => context.go(route.id));
      nav.append(button);
    }
  }

  function syncChrome() {
    const device = $('device');
    if (device) device.textContent = deviceLine(state.session, state.settings);
    const nav = $('nav');
    if (!nav) return;
    for (const item of nav.querySelectorAll('.nav__item')) {
      let count = item.querySelector('.nav__count');
      if (item.dataset.route === 'live' && state.session && state.session.listening) {
        if (!count) {
          count = makeElement('span', { class: 'nav__count' });
          item.append(count);
        }
        count.textContent = String(state.session.total ?? 0);
      } else if (count) {
        count.remove();
      }
    }
  }

  function render() {
    state.view?.unmount?.();
    state.view = null;
    const route = routes.find((r) => r.id === state.route);
    $('app').dataset.theme = route.theme;
    $('title').textContent = routeTitles[route.id];
    renderNav();
    const view = views[route.id](context);
    state.view = view;
    const container = $('view');
    container.className = route.id === 'live' ? 'view' : 'view view--scroll';
    clear(container);
    container.append(view.el);
    syncChrome();
    view.mounted?.();
  }

  function showGate(text) {
    $('view').append(
      makeElement('div', { class: 'gate' }, makeElement('h2', {}, "Won't start"), makeElement('p', {}, text)),
    );
  }

  async function startPage() {
    const userAgent = deps.userAgent ?? '';
    if (userAgent.includes('Mac')) $('app').dataset.platform = 'mac';
    const wire = (id, action) => {
      $(id)?.addEventListener('click', () => {
        Promise.resolve()
          .then(action)
          .catch(() => {});
      });
    };
    wire('win-min', () => win.minimize());
    wire('win-max', () => win.toggleMaximize());
    wire('win-close', () => win.close());

    let answers;
    try {
      answers = await Promise.all([client.getSettings(), client.readiness(), client.sessionSnapshot()]);
    } catch (err) {
      showGate(errorText(err));
      return false;
    }
    [state.settings, state.readiness] = answers;
    state.session = answers[2] ?? null;

    if (state.settings && state.settings.alwaysOnTop) await win.setAlwaysOnTop(true);

    await listen(eventNames.transcript, (payload) => state.view?.onTranscript?.(payload));
    await listen(eventNames.slip, (payload) => {
      if (state.session) {
        state.session = { ...state.session, total: payload.total, top: payload.top };
      }
      syncChrome();
      state.view?.onSlip?.(payload);
    });
    await listen(eventNames.error, (payload) => toast(errorText(payload)));
    await listen(eventNames.stopped, () => state.view?.onStopped?.());

    render();
    return true;
  }

  return { context, startPage, render, syncChrome, state };
}
