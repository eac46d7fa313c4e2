import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { appApi } from './lib/api';
import { installBridge } from './lib/bridge';
import { lang } from './lib/i18n';
import { page } from './lib/stores';
import { followApp } from './lib/startup';

installBridge();
document.documentElement.lang = lang;

// Settles once the page has App's status and turbo record: the first screen is drawn with them.
const following = new Promise<void>((resolve) => {
  const onLoaded = () => void followApp(appApi(), page).finally(resolve);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', onLoaded, { once: true });
  else onLoaded();
});

mount(App, { target: document.getElementById('app')!, props: { following } });
