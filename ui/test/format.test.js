import { describe, expect, test } from 'vitest';
import { formatBytes, formatDuration, plural } from '../src/format.js';

describe('formatDuration', () => {
  test.each([
    [59.9, '0:59'],
    [-3, '0:00'],
    [0, '0:00'],
    [7, '0:07'],
    [60, '1:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661.5, '1:01:01'],
    [36000 * 3 + 5, '30:00:05'],
    [Number.NaN, '0:00'],
  ])('%s seconds reads %s', (secs, text) => {
    expect(formatDuration(secs)).toBe(text);
  });
});

describe('formatBytes', () => {
  test.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1499, '1 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1 MB'],
    [77_700_000, '78 MB'],
    [147_950_000, '148 MB'],
    [487_600_000, '488 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_234_000_000, '1.2 GB'],
  ])('%s bytes reads %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('plural', () => {
  test.each([
    [1, 'slip', undefined, '1 slip'],
    [2, 'slip', undefined, '2 slips'],
    [0, 'slip', undefined, '0 slips'],
    [3, 'session', undefined, '3 sessions'],
    [1, 'day', 'days', '1 day'],
    [2, 'entry', 'entries', '2 entries'],
  ])('%s %s', (count, noun, pluralForm, text) => {
    expect(plural(count, noun, pluralForm)).toBe(text);
  });
});
