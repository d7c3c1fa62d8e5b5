// The page as it starts in the window: real modules wired together, with only
// the shell's message channel stood in.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { defaultSettings, flush, loadSkeleton } from './helpers.js';

const posted = [];

beforeAll(async () => {
  loadSkeleton();
  const answers = {
    get_settings: { ...defaultSettings(), inputDevice: 'Desk mic' },
    readiness: { modelInstalled: true, model: 'base', hasMicrophone: true },
    session_snapshot: null,
    history: { range: 'today', totalSlips: 0, days: [], topWords: [], recent: [], cleanestHour: null, bestStreak: null, listenedMins: 0, sessionsCount: 0 },
  };
  window.webkit = {
    messageHandlers: {
      vexmoor: {
        postMessage(msg) {
          posted.push(msg);
          if (msg.cmd.startsWith('shell:')) return Promise.resolve(null);
          if (msg.cmd in answers) return Promise.resolve(answers[msg.cmd]);
          return Promise.reject(new Error(`command \`${msg.cmd}\` not found`));
        },
      },
    },
  };
  await import('../src/main.js');
  await flush();
});

afterAll(() => {
  delete window.webkit;
  document.body.innerHTML = '';
});

describe('the page in the window', () => {
  test('starts on the live screen after subscribing to the four events', () => {
    expect(document.getElementById('title').textContent).toBe('Live session');
    expect(document.querySelector('#view .page-title').textContent).toBe('Ready');
    expect(document.getElementById('device').textContent).toBe('Desk mic');
    expect(posted.filter((m) => m.cmd === 'shell:event.listen').map((m) => m.args.event)).toEqual([
      'vx://transcript',
      'vx://slip',
      'vx://error',
      'vx://stopped',
    ]);
    expect(posted.some((m) => m.cmd === 'shell:window.set_always_on_top')).toBe(false);
  });

  test('events from the shell reach the page; the title-bar buttons call the window', async () => {
    window.__vexmoorEvent('vx://error', 'Could not save your stats: Could not write /x');
    expect(document.querySelector('.toast').textContent).toBe('Could not save your stats: Could not write /x');
    document.getElementById('win-max').click();
    await flush();
    expect(posted.at(-1)).toEqual({ cmd: 'shell:window.toggle_maximize', args: {} });
  });

  test('the sidebar switches screens', async () => {
    document.querySelector('[data-route="history"]').click();
    await flush();
    expect(document.getElementById('app').dataset.theme).toBe('dark');
    expect(document.querySelector('#view .chart .note').textContent).toBe(
      'Nothing listened today yet. Start a session and the hours fill in here.',
    );
  });
});
