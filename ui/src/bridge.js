// The page's only way out: the shell's script-message channel. Commands and
// shell operations are posted as {cmd, args} and answered through a promise;
// events come back through window.__vexmoorEvent for the names we listen to.

function channel() {
  const handler = globalThis.window?.webkit?.messageHandlers?.vexmoor;
  if (!handler) throw new Error('The window shell is not available.');
  return handler;
}

export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(channel().postMessage({ cmd, args }));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Turns whatever a failed call rejected with into the text the user sees.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  if (err === null || err === undefined) return 'Something went wrong.';
  try {
    const text = JSON.stringify(err);
    if (text !== undefined && text !== '{}') return text;
  } catch {
    // fall through to the plain conversion
  }
  return String(err);
}

const listeners = new Map();

function deliver(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const cb of [...set]) {
    try {
      cb(payload);
    } catch (err) {
      console.error(`listener of ${name} failed:`, err);
    }
  }
}

export function installEventHook(win = globalThis.window) {
  win.__vexmoorEvent = deliver;
}

// Subscribes cb to an event of the back end; resolves to a function that
// ends the subscription.
export async function listen(name, cb) {
  let set = listeners.get(name);
  const first = !set;
  if (first) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(cb);
  if (first) {
    try {
      await invoke('shell:event.listen', { event: name });
    } catch (err) {
      set.delete(cb);
      if (set.size === 0) listeners.delete(name);
      throw err;
    }
  }
  return async () => {
    const current = listeners.get(name);
    if (!current || !current.delete(cb)) return;
    if (current.size === 0) {
      listeners.delete(name);
      await invoke('shell:event.unlisten', { event: name });
    }
  };
}

// For tests: forget every subscription.
export function resetListeners() {
  listeners.clear();
}

export function currentWindow() {
  return {
    minimize: () => invoke('shell:window.minimize'),
    toggleMaximize: () => invoke('shell:window.toggle_maximize'),
    close: () => invoke('shell:window.close'),
    setAlwaysOnTop: (value) => invoke('shell:window.set_always_on_top', { value: Boolean(value) }),
    isMaximized: () => invoke('shell:window.is_maximized'),
    isAlwaysOnTop: () => invoke('shell:window.is_always_on_top'),
  };
}

// The native file-open dialog; resolves to the chosen path or null.
export function openFile(title) {
  return invoke('shell:dialog.open', title === undefined ? {} : { title });
}
