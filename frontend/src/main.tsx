import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { createLangStore, createThemeStore } from '../ui-kit';
import { defaultStorage } from '../ui-kit/storage';
import { App } from './App';
import { DICT } from './i18n';
import { currentWindow, invoke } from './shell';
import { LANG_KEY, THEME_KEY, followSystemLang } from './systemLang';

const storage = defaultStorage();
const langStore = createLangStore({ dict: DICT, storageKey: LANG_KEY, storage, navigator: null, defaultLang: 'en' });
langStore.init();
const themeStore = createThemeStore({ storageKey: THEME_KEY, storage });
void followSystemLang(langStore, storage, () => invoke('get_system_lang'));

// Applied before the first paint, and kept following the system's dark mode.
themeStore.init();

// The window header is the shell's drag region, its buttons excepted.
document.addEventListener('mousedown', (e) => {
  const target = e.target as Element | null;
  if (e.button !== 0 || !target?.closest?.('[data-mwk-drag-region]') || target.closest('button')) return;
  void currentWindow.startDragging().catch(() => {});
});

createRoot(document.getElementById('app')!).render(
  <StrictMode>
    <App langStore={langStore} themeStore={themeStore} />
  </StrictMode>,
);
