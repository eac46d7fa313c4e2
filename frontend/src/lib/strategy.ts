// Pure rules of the settings screen's bypass-strategy card: what it says about the strategy in
// use and the probe, and when its button can be used.

import type { StrategyRecord } from './api';
import { NOT_AVAILABLE } from './bridge';
import type { Translate } from './i18n';

export type StrategyTone = 'muted' | 'blue' | 'green' | 'red';

export interface StrategyView {
  /** The strategy in use, or the catalogue's "not running" text. */
  title: string;
  /** One line about the probe; '' when there is nothing to say. */
  progress: string;
  tone: StrategyTone;
  /** Share of the running probe's candidates that are done, 0..1; null when no probe runs. */
  done: number | null;
}

/**
 * `probingOn` is the settings switch: the service also reports "off" when it has no hosts to test
 * against, which the card then says instead.
 */
export function strategyView(rec: StrategyRecord, t: Translate, probingOn = true): StrategyView {
  const title = rec.title !== '' ? rec.title : t('strategy.not_running');
  switch (rec.probe) {
    case 'running': {
      if (rec.total <= 0) return { title, progress: t('strategy.testing_any'), tone: 'blue', done: 0 };
      // "Testing 2 of 5": the candidate under test is the one after those finished.
      const current = Math.min(rec.tried + 1, rec.total);
      return {
        title,
        progress: t('strategy.testing', { n: current, total: rec.total }),
        tone: 'blue',
        done: rec.tried / rec.total,
      };
    }
    case 'found':
      return { title, progress: t('strategy.found'), tone: 'green', done: null };
    case 'remembered':
      return { title, progress: t('strategy.remembered'), tone: 'green', done: null };
    case 'none_passed':
      return { title, progress: t('strategy.none_passed'), tone: 'red', done: null };
    case 'off':
      return { title, progress: t(probingOn ? 'strategy.no_targets' : 'strategy.off'), tone: 'muted', done: null };
    default:
      return { title, progress: '', tone: 'muted', done: null };
  }
}

/** The "find a working strategy" button: not while a probe runs or is being asked for, nor with probing off. */
export function canProbe(rec: StrategyRecord, probingOn: boolean, asking: boolean): boolean {
  return probingOn && !asking && rec.probe !== 'running';
}

/** Catalogue keys of App's own refusals of ProbeStrategies; other texts are the service's. */
const PROBE_ERRORS: Readonly<Record<string, string>> = {
  off: 'strategy.error.off',
  busy: 'strategy.error.busy',
  not_available: 'strategy.error.unavailable',
  [NOT_AVAILABLE]: 'strategy.error.unavailable',
};

/** The message shown when a probe was refused. */
export function probeErrorText(error: string | undefined, t: Translate): string {
  if (!error) return t('strategy.error.failed');
  return Object.prototype.hasOwnProperty.call(PROBE_ERRORS, error) ? t(PROBE_ERRORS[error]) : error;
}
