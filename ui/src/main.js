import './style.css';
import './styles/live.css';
import './styles/history.css';
import './styles/words.css';
import './styles/settings.css';
import './styles/dialog.css';
import { currentWindow, installEventHook, listen } from './bridge.js';
import { commandClient } from './commands.js';
import { createPage } from './shell.js';
import { createToaster } from './toast.js';
import { liveView } from './views/live.js';
import { historyView } from './views/history.js';
import { wordsView } from './views/words.js';
import { settingsView } from './views/settings.js';

installEventHook(window);

const page = createPage({
  doc: document,
  client: commandClient,
  win: currentWindow(),
  listen,
  toast: createToaster(document),
  views: { live: liveView, history: historyView, words: wordsView, settings: settingsView },
  userAgent: navigator.userAgent,
});

export const appContext = page.context;

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => page.startPage());
} else {
  page.startPage();
}
