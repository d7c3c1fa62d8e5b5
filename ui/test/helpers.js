// Test support: the page skeleton from index.html and fakes of the back end.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { vi } from 'vitest';
import { commandTable } from '../src/commands.js';

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'index.html'), 'utf8');

export function loadSkeleton() {
  const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));
  document.body.innerHTML = body;
}

export const defaultSettings = () => ({
  inputDevice: null,
  inputGain: 1,
  sound: 'censor',
  volume: 0.8,
  beepLength: 1,
  customSound: null,
  model: 'base',
  censor: 'initial',
  beepCooldownMs: 700,
  showTranscript: true,
  alwaysOnTop: false,
});

// A command client whose methods answer from `answers` (a value, or a
// function of the arguments; an Error instance rejects). Unknown methods reject.
export function fakeClient(answers = {}) {
  const client = {};
  const calls = [];
  for (const [method] of commandTable) {
    client[method] = vi.fn(async (...params) => {
      calls.push([method, ...params]);
      if (!(method in answers)) throw new Error(`unexpected call ${method}`);
      let value = answers[method];
      if (typeof value === 'function') value = value(...params);
      value = await value;
      if (value instanceof Error) throw value;
      return value;
    });
  }
  client.calls = calls;
  return client;
}

export function fakeWindow() {
  return {
    minimize: vi.fn(async () => {}),
    toggleMaximize: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    setAlwaysOnTop: vi.fn(async () => {}),
  };
}

// An event registry like the bridge's, driven by emit().
export function fakeEvents() {
  const handlers = new Map();
  const order = [];
  return {
    order,
    listen: vi.fn(async (name, cb) => {
      order.push(name);
      handlers.set(name, cb);
      return async () => handlers.delete(name);
    }),
    emit(name, payload) {
      handlers.get(name)?.(payload);
    },
  };
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
