// What the page does when it loads, and the flows of the screens that do
// more than one call. Screens stay thin and call these.

import { get, type Writable } from 'svelte/store';
import type { AppApi } from './api';
import { probeErrorText } from './strategy';
import type { PageState, Screen } from './stores';
import type { TimedText } from './timedText';
import type { Translate } from './i18n';

/** Document loaded: follow the two events, then read the current status and turbo record. */
export async function followApp(api: AppApi, state: PageState): Promise<void> {
  api.onStateChanged((rec) => state.status.set(rec));
  api.onTurboChanged((rec) => state.turbo.set(rec));
  try {
    const status = await api.getStatus();
    if (status) state.status.set(status);
  } catch (err) {
    console.warn('GetStatus failed:', err);
  }
  try {
    const turbo = await api.getFullTunnelState();
    if (turbo) state.turbo.set(turbo);
  } catch (err) {
    console.warn('GetFullTunnelState failed:', err);
  }
}

const KEPT_SCREENS: readonly string[] = ['main', 'settings', 'domains', 'dns'];

/**
 * Root view created: the welcome screen when App says it was not seen yet; else the screen the
 * page was on when the window last showed it (App keeps it while the window is hidden and its
 * page gone), or the main screen. Resolves to true when the page comes back to a kept screen (it
 * is then shown at once, without the first start's fade).
 */
export async function chooseFirstScreen(api: AppApi, state: PageState): Promise<boolean> {
  const [seen, kept] = await Promise.all([
    // No answer: the main screen shows.
    api.hasSeenWelcome().catch(() => null),
    api.getPageScreen(),
  ]);
  if (seen === false) state.screen.set('welcome');
  else if (KEPT_SCREENS.includes(kept)) state.screen.set(kept as Screen);
  return kept !== '';
}

/** From now on App hears of every screen the page shows (the current one at once). */
export function reportScreen(api: AppApi, state: PageState): () => void {
  return state.screen.subscribe((screen) => api.setPageScreen(screen));
}

/** Welcome continue. Ignored while a call runs. */
export async function completeWelcome(api: AppApi, state: PageState): Promise<void> {
  if (get(state.welcomeBusy)) return;
  state.welcomeBusy.set(true);
  state.welcomeError.set(null);
  try {
    const rec = await api.completeWelcome();
    if (rec.success) state.screen.set('main');
    else state.welcomeError.set('welcome.error.unexpected');
  } catch {
    state.welcomeError.set('welcome.error.unexpected');
  } finally {
    state.welcomeBusy.set(false);
  }
}

/** Settings export row. */
export async function exportLogs(api: AppApi, message: TimedText, t: Translate): Promise<void> {
  message.hold(t('settings.exporting'));
  const rec = await api.exportLogs();
  if (rec.success) message.show(t('settings.saved_to_downloads'));
  else if (rec.error) message.show(rec.error);
  else message.clear(); // the save dialog was cancelled
}

/** Settings clear row. */
export async function clearLogs(api: AppApi, message: TimedText, t: Translate): Promise<void> {
  message.hold(t('settings.clearing_logs'));
  const rec = await api.clearLogs();
  if (rec.success) message.show(t('settings.logs_cleared'));
  else message.show(rec.error ? rec.error : t('settings.clear_failed'));
}

/** Opens an outside page in the system browser, or a new window outside the shell. */
export function openExternal(api: AppApi, url: string): void {
  if (api.available()) api.openURL(url);
  else window.open(url, '_blank', 'noopener');
}

/**
 * Settings "find a working strategy": asks App for a probe; its progress arrives with the status.
 * `asking` is set while the call runs (the button is disabled meanwhile); a refusal is shown.
 */
export async function findStrategy(
  api: AppApi,
  asking: Writable<boolean>,
  message: TimedText,
  t: Translate,
): Promise<void> {
  if (get(asking)) return;
  asking.set(true);
  message.clear();
  try {
    const rec = await api.probeStrategies();
    if (!rec.success) message.show(probeErrorText(rec.error, t));
  } finally {
    asking.set(false);
  }
}

/** Settings switch for the automatic search: shown at once, put back when App could not keep it. */
export async function setStrategyProbing(
  api: AppApi,
  state: PageState,
  enabled: boolean,
  message: TimedText,
  t: Translate,
): Promise<void> {
  const before = get(state.strategyProbing);
  state.strategyProbing.set(enabled);
  const rec = await api.setStrategyProbing(enabled);
  if (!rec.success) {
    state.strategyProbing.set(before);
    message.show(t('strategy.error.save'));
  }
}
