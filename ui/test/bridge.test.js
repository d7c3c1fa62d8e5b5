import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { currentWindow, errorText, installEventHook, invoke, listen, openFile, resetListeners } from '../src/bridge.js';
import { commandClient, commandTable, createCommandClient, eventNames } from '../src/commands.js';

function installBridge(answer = () => null) {
  const posted = [];
  window.webkit = {
    messageHandlers: {
      vexmoor: {
        postMessage(msg) {
          posted.push(msg);
          try {
            return Promise.resolve(answer(msg));
          } catch (err) {
            return Promise.reject(err);
          }
        },
      },
    },
  };
  return posted;
}

afterEach(() => {
  delete window.webkit;
  delete window.__vexmoorEvent;
  resetListeners();
});

describe('errorText', () => {
  test.each([
    ['a plain string', 'No session is running.', 'No session is running.'],
    ['an Error', new Error('Could not delete /x'), 'Could not delete /x'],
    ['an error-like object', { name: 'UnknownError', message: 'invalid args `size`' }, 'invalid args `size`'],
    ['an Error without a message', new Error(''), 'Error'],
    ['null', null, 'Something went wrong.'],
    ['undefined', undefined, 'Something went wrong.'],
    ['a number', 42, '42'],
    ['a plain object', { code: 7 }, '{"code":7}'],
  ])('%s', (_, err, text) => {
    expect(errorText(err)).toBe(text);
  });
});

describe('invoke', () => {
  test('posts the command and its arguments and resolves with the answer', async () => {
    const posted = installBridge((msg) => (msg.cmd === 'data_folder' ? '/home/u/.local/share/x' : null));
    await expect(invoke('data_folder')).resolves.toBe('/home/u/.local/share/x');
    expect(posted).toEqual([{ cmd: 'data_folder', args: {} }]);
  });

  test('rejects when the shell fails the call or is missing', async () => {
    installBridge(() => {
      throw new Error('That model is in use by the running session.');
    });
    await expect(invoke('delete_model', { size: 'base' })).rejects.toThrow(
      'That model is in use by the running session.',
    );
    delete window.webkit;
    const failure = await invoke('get_settings').catch((err) => err);
    expect(errorText(failure)).toBe('The window shell is not available.');
  });
});

describe('command client', () => {
  test('has one method per command, 29 in all, with distinct names', () => {
    const commands = commandTable.map(([, command]) => command);
    expect(new Set(commands).size).toBe(commands.length);
    expect(commands.sort()).toEqual(
      [
        'add_word', 'allow_word', 'clear_all_stats', 'data_folder', 'delete_model', 'delete_session',
        'dismiss_slip', 'download_status', 'get_settings', 'history', 'inputs', 'mic_level',
        'mic_test_start', 'mic_test_stop', 'models', 'readiness', 'rename_session', 'save_settings',
        'session_snapshot', 'set_custom_sound', 'set_tier_enabled', 'set_word_enabled', 'sounds',
        'start_model_download', 'start_session', 'stop_session', 'test_sound', 'unallow_word', 'word_list',
      ].sort(),
    );
    for (const [method] of commandTable) expect(typeof commandClient[method]).toBe('function');
  });

  test.each([
    ['addWord', ['frick', 'mild'], 'add_word', { phrase: 'frick', tier: 'mild' }],
    ['setWordEnabled', ['damn', false], 'set_word_enabled', { phrase: 'damn', enabled: false }],
    ['setTierEnabled', ['slur', true], 'set_tier_enabled', { tier: 'slur', enabled: true }],
    ['renameSession', ['20260101-090000', 'Standup'], 'rename_session', { id: '20260101-090000', name: 'Standup' }],
    ['saveSettings', [{ volume: 0.5 }], 'save_settings', { incoming: { volume: 0.5 } }],
    ['history', ['all-time'], 'history', { range: 'all-time' }],
    ['startModelDownload', ['small'], 'start_model_download', { size: 'small' }],
    ['testSound', ['air-horn'], 'test_sound', { sound: 'air-horn' }],
    ['setCustomSound', ['/tmp/a b.wav'], 'set_custom_sound', { path: '/tmp/a b.wav' }],
    ['stopSession', [], 'stop_session', {}],
    ['micLevel', [], 'mic_level', {}],
  ])('%s sends its parameters under their keys', async (method, params, command, args) => {
    const invoke = vi.fn(async () => 'answer');
    const client = createCommandClient(invoke);
    await expect(client[method](...params)).resolves.toBe('answer');
    expect(invoke).toHaveBeenCalledWith(command, args);
  });
});

describe('events', () => {
  beforeEach(() => installEventHook(window));

  test('listen subscribes once per event and delivers payloads to every listener', async () => {
    const posted = installBridge();
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen(eventNames.slip, a);
    await listen(eventNames.slip, b);
    expect(posted).toEqual([{ cmd: 'shell:event.listen', args: { event: 'vx://slip' } }]);

    window.__vexmoorEvent('vx://slip', { total: 2 });
    window.__vexmoorEvent('vx://transcript', { interim: [] });
    expect(a).toHaveBeenCalledWith({ total: 2 });
    expect(b).toHaveBeenCalledTimes(1);

    await stopA();
    window.__vexmoorEvent('vx://slip', { total: 3 });
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenLastCalledWith({ total: 3 });
    expect(posted).toHaveLength(1);
  });

  test('the last unsubscription tells the shell; a throwing listener does not stop the others', async () => {
    const posted = installBridge();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    const stopBad = await listen(eventNames.error, () => {
      throw new Error('boom');
    });
    const stopGood = await listen(eventNames.error, good);
    window.__vexmoorEvent('vx://error', 'Could not save your stats: disk full');
    expect(good).toHaveBeenCalledWith('Could not save your stats: disk full');
    await stopBad();
    await stopGood();
    expect(posted.at(-1)).toEqual({ cmd: 'shell:event.unlisten', args: { event: 'vx://error' } });
    spy.mockRestore();
  });

  test('a refused subscription fails and leaves no listener behind', async () => {
    const posted = installBridge((msg) => {
      if (msg.cmd === 'shell:event.listen' && posted.length === 1) throw new Error('not allowed');
      return null;
    });
    const cb = vi.fn();
    await expect(listen(eventNames.stopped, cb)).rejects.toThrow('not allowed');
    window.__vexmoorEvent('vx://stopped', null);
    expect(cb).not.toHaveBeenCalled();
    // A later try subscribes again instead of assuming the first one worked.
    await listen(eventNames.stopped, cb);
    expect(posted.filter((m) => m.cmd === 'shell:event.listen')).toHaveLength(2);
  });
});

describe('window operations and the file dialog', () => {
  test.each([
    ['minimize', [], 'shell:window.minimize', {}],
    ['toggleMaximize', [], 'shell:window.toggle_maximize', {}],
    ['close', [], 'shell:window.close', {}],
    ['setAlwaysOnTop', [true], 'shell:window.set_always_on_top', { value: true }],
  ])('%s', async (method, params, cmd, args) => {
    const posted = installBridge();
    await currentWindow()[method](...params);
    expect(posted).toEqual([{ cmd, args }]);
  });

  test('openFile answers the path or null', async () => {
    let answer = '/home/u/horn.mp3';
    const posted = installBridge(() => answer);
    await expect(openFile('Choose a sound')).resolves.toBe('/home/u/horn.mp3');
    answer = null;
    await expect(openFile()).resolves.toBeNull();
    expect(posted).toEqual([
      { cmd: 'shell:dialog.open', args: { title: 'Choose a sound' } },
      { cmd: 'shell:dialog.open', args: {} },
    ]);
  });
});
