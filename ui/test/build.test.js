// The build output is what the program embeds and serves: check that it is
// self-contained (no network, no inline script under the page's policy) and
// refers to exactly the files it ships.
// @vitest-environment node
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { logoDataUrl } from '../vite.config.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
let out;
let files;
const read = (path) => readFileSync(join(out, path));

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'vexmoor-ui-'));
  await build({ root, configFile: join(root, 'vite.config.js'), logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  files = readdirSync(out, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name).slice(out.length));
}, 60_000);

afterAll(() => rmSync(out, { recursive: true, force: true }));

describe('build output', () => {
  test('one page, one script module, one stylesheet and four fonts', () => {
    const kinds = files.map((f) => f.replace(/-[A-Za-z0-9_-]{8}\./, '-HASH.')).sort();
    expect(kinds).toEqual([
      '/assets/anton-latin-400-normal-HASH.woff2',
      '/assets/anton-latin-ext-400-normal-HASH.woff2',
      '/assets/index-HASH.js',
      '/assets/space-grotesk-latin-ext-wght-normal-HASH.woff2',
      '/assets/space-grotesk-latin-wght-normal-HASH.woff2',
      '/assets/style-HASH.css',
      '/index.html',
    ]);
  });

  test('index.html loads its script and stylesheet by absolute path and has no inline script', () => {
    const html = read('index.html').toString();
    const js = files.find((f) => f.endsWith('.js'));
    const css = files.find((f) => f.endsWith('.css'));
    expect(html.match(/<script\b[^>]*>/g)).toEqual([`<script type="module" crossorigin src="${js}">`]);
    expect(html).toMatch(/<script [^>]*><\/script>/);
    expect(html.match(/<link\b[^>]*>/g)).toEqual([`<link rel="stylesheet" crossorigin href="${css}">`]);
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).not.toMatch(/<style\b/);
  });

  test('the logo is the icon SVG, inline as a data: address', () => {
    const html = read('index.html').toString();
    const src = html.match(/<img class="sidebar__logo"[^>]*src="([^"]+)"/)[1];
    expect(src).toBe(logoDataUrl());
    const svg = Buffer.from(src.split(',')[1], 'base64').toString('utf8');
    expect(svg).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"/);
    expect(svg).toContain('#f13b29');
    expect(svg).toContain('#ffbe8a');
  });

  test('the stylesheet names exactly the four shipped fonts, each a WOFF2 file', () => {
    const css = read(files.find((f) => f.endsWith('.css'))).toString();
    const urls = [...css.matchAll(/url\(([^)]+)\)\s*format\(["']?woff2["']?\)/g)].map((m) => m[1].replace(/["']/g, ''));
    const fonts = files.filter((f) => f.endsWith('.woff2'));
    expect(urls.sort()).toEqual([...fonts].sort());
    expect([...css.matchAll(/url\(/g)]).toHaveLength(4);
    for (const font of fonts) expect(read(font).subarray(0, 4).toString('latin1')).toBe('wOF2');
  });

  test('nothing refers to another origin', () => {
    for (const file of files.filter((f) => !f.endsWith('.woff2'))) {
      const text = read(file).toString();
      expect(text, file).not.toMatch(/https?:\/\/(?!www\.w3\.org\/)/);
    }
  });
});
