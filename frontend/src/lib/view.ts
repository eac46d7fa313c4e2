// Pure rules of the main screen: status look, countdown text, extend button.

import type { TurboRecord } from './api';

/** Style variables of the page (see app.css). */
export const Colors = {
  text: 'var(--text)',
  gray: 'var(--gray)',
  blue: 'var(--blue)',
  green: 'var(--green)',
  red: 'var(--red)',
} as const;

export interface StatusLook {
  /** Catalogue key of the status line, '' when the state is unknown. */
  textKey: string;
  color: string;
  ring: string;
  glow: string;
}

const BLUE_GLOW = 'rgba(0, 153, 255, 0.3)';

const LOOKS: Readonly<Record<string, StatusLook>> = {
  idle: { textKey: 'status.not_connected', color: Colors.text, ring: Colors.gray, glow: 'transparent' },
  starting: { textKey: 'status.connecting', color: Colors.blue, ring: Colors.blue, glow: BLUE_GLOW },
  running: {
    textKey: 'status.connected',
    color: Colors.green,
    ring: Colors.green,
    glow: 'rgba(82, 190, 128, 0.3)',
  },
  stopping: { textKey: 'status.disconnecting', color: Colors.blue, ring: Colors.blue, glow: BLUE_GLOW },
  failed: {
    textKey: 'status.connection_failed',
    color: Colors.red,
    ring: Colors.red,
    glow: 'rgba(255, 151, 151, 0.3)',
  },
};

const UNKNOWN_LOOK: StatusLook = { textKey: '', color: Colors.gray, ring: Colors.gray, glow: 'transparent' };

export function statusLook(state: string): StatusLook {
  return Object.prototype.hasOwnProperty.call(LOOKS, state) ? LOOKS[state] : UNKNOWN_LOOK;
}

/** The connect, turbo and extend buttons do not react while a transition runs. */
export function isBusy(state: string): boolean {
  return state === 'starting' || state === 'stopping';
}

/** What a click on the connect button asks of App. */
export function connectAction(state: string): 'connect' | 'disconnect' | null {
  if (isBusy(state)) return null;
  return state === 'running' ? 'disconnect' : 'connect';
}

/** Remaining turbo time as m:ss; '' when turbo is off or has no end. */
export function countdown(turbo: TurboRecord, nowMs: number): string {
  if (!turbo.active || turbo.endTime === 0) return '';
  const remaining = Math.max(0, turbo.endTime - nowMs);
  if (remaining === 0) return '0:00';
  const s = Math.ceil(remaining / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const DEFAULT_TURBO_LABEL = '5:00';

/** The time part of the turbo button's label. */
export function turboTime(turbo: TurboRecord, countdownText: string): string {
  return turbo.active ? countdownText : DEFAULT_TURBO_LABEL;
}

/** Below this much time left, turbo can be extended. */
export const EXTEND_THRESHOLD_MS = 55 * 60 * 1000;

/** Decided when a turbo record arrives, from the time left at that moment. */
export function extendVisible(turbo: TurboRecord, nowMs: number): boolean {
  return turbo.active && turbo.endTime - nowMs < EXTEND_THRESHOLD_MS;
}
