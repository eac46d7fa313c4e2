// Page state shared by all screens.

import { derived, writable, type Readable, type Writable } from 'svelte/store';
import { toStrategyRecord, type StatusRecord, type TurboRecord } from './api';
import { countdown, extendVisible, statusLook, type StatusLook } from './view';

export type Screen = 'main' | 'welcome' | 'settings' | 'domains' | 'dns';
export type View = 'update' | 'welcome' | 'strip';

export interface Clock {
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const systemClock: Clock = {
  now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export interface PageState {
  status: Writable<StatusRecord>;
  turbo: Writable<TurboRecord>;
  /** Current time in ms, ticking every second while turbo is active. */
  clock: Readable<number>;
  countdown: Readable<string>;
  look: Readable<StatusLook>;
  /** Whether "+5:00" shows; decided when a turbo record arrives. */
  extendShown: Readable<boolean>;
  screen: Writable<Screen>;
  updateRequired: Readable<boolean>;
  /** Raises the update gate; it is never lowered again during this page load. */
  requireUpdate(): void;
  view: Readable<View>;
  /** Strip position: 0 main, 1 settings, 2 sub-screen. */
  stripOffset: Readable<number>;
  welcomeBusy: Writable<boolean>;
  /** Catalogue key of the welcome error, or null. */
  welcomeError: Writable<string | null>;
  /** Custom DNS server of the settings row; '' for the system default. */
  customDns: Writable<string>;
  /** The settings switch: the service looks for a working bypass strategy by itself. */
  strategyProbing: Writable<boolean>;
  /** Stops the ticker (tests). */
  dispose(): void;
}

export function createPageState(clockSource: Clock = systemClock): PageState {
  const status = writable<StatusRecord>({ state: 'idle', error: '', strategy: toStrategyRecord(null) });
  const turbo = writable<TurboRecord>({ active: false, endTime: 0 });
  const clock = writable<number>(clockSource.now());
  const extendShown = writable(false);
  const screen = writable<Screen>('main');
  const updateRequired = writable(false);

  let ticker: unknown = null;
  const stopTicker = () => {
    if (ticker !== null) {
      clockSource.clearInterval(ticker);
      ticker = null;
    }
  };
  const unsubscribeTurbo = turbo.subscribe((rec) => {
    const now = clockSource.now();
    if (rec.active) {
      clock.set(now);
      if (ticker === null) ticker = clockSource.setInterval(() => clock.set(clockSource.now()), 1000);
    } else {
      stopTicker();
    }
    extendShown.set(extendVisible(rec, now));
  });

  const view = derived([updateRequired, screen], ([update, s]): View =>
    update ? 'update' : s === 'welcome' ? 'welcome' : 'strip',
  );
  const stripOffset = derived(screen, (s) => (s === 'settings' ? 1 : s === 'domains' || s === 'dns' ? 2 : 0));

  return {
    status,
    turbo,
    clock: { subscribe: clock.subscribe },
    countdown: derived([turbo, clock], ([t, now]) => countdown(t, now)),
    look: derived(status, (s) => statusLook(s.state)),
    extendShown: { subscribe: extendShown.subscribe },
    screen,
    updateRequired: { subscribe: updateRequired.subscribe },
    requireUpdate: () => updateRequired.set(true),
    view,
    stripOffset,
    welcomeBusy: writable(false),
    welcomeError: writable<string | null>(null),
    customDns: writable(''),
    strategyProbing: writable(true),
    dispose() {
      stopTicker();
      unsubscribeTurbo();
    },
  };
}

/** The page's state. */
export const page: PageState = createPageState();
