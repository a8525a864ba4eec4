import { act, render } from '@testing-library/react';
import { createLangStore, createThemeStore, type LangCode } from '../../ui-kit';
import { App } from '../App';
import { DICT } from '../i18n';
import { memoryStorage } from './storage';


// Mounts the main window's root view in the given language and lets its start-up calls settle.
export async function renderApp(lang: LangCode = 'en') {
  const storage = memoryStorage();
  const langStore = createLangStore({ dict: DICT, storage, navigator: null, defaultLang: 'en' });
  langStore.setLang(lang);
  const themeStore = createThemeStore({ storage, matchMedia: null });
  const view = render(<App langStore={langStore} themeStore={themeStore} />);
  await settle();
  return { ...view, langStore, themeStore };
}

// Lets pending command replies and the renders they cause run.
export async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await Promise.resolve();
    });
  }
}
