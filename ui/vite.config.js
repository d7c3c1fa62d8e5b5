import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const logoPath = fileURLToPath(new URL('../icons/logo.svg', import.meta.url));

// The sidebar's logo is the application icon's SVG, carried in the page as a
// data: address so the page needs no image file.
export function logoDataUrl(svg = readFileSync(logoPath, 'utf8')) {
  const compact = svg.replace(/>\s+</g, '><').replace(/\s+/g, ' ').trim();
  return `data:image/svg+xml;base64,${Buffer.from(compact, 'utf8').toString('base64')}`;
}

function inlineLogo() {
  return {
    name: 'vexmoor-inline-logo',
    transformIndexHtml(html) {
      return html.replace('%VX_LOGO%', logoDataUrl());
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [inlineLogo()],
  server: { port: 5183, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
  },
});
