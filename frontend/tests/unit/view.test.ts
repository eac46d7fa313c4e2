import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { countdown, extendVisible, statusLook, turboTime, connectAction } from '../../src/lib/view';
import { createPageState } from '../../src/lib/stores';
import { makeTranslator, en } from '../../src/lib/i18n';

const t = makeTranslator(en);
const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);

describe('countdown', () => {
  it.each([
    [61_500, '1:02'],
    [0, '0:00'],
    [-5_000, '0:00'],
    [1, '0:01'],
    [59_999, '1:00'],
    [3_600_000, '60:00'],
    [3_661_000, '61:01'],
  ])('%d ms left shows %s', (left, text) => {
    expect(countdown({ active: true, endTime: NOW + left }, NOW)).toBe(text);
  });

  it('is empty when turbo is off or has no end', () => {
    expect(countdown({ active: false, endTime: NOW + 60_000 }, NOW)).toBe('');
    expect(countdown({ active: true, endTime: 0 }, NOW)).toBe('');
  });

  it.each([
    [{ active: true, endTime: NOW + 61_500 }, '1:02 - TURBO MODE'],
    [{ active: true, endTime: NOW }, '0:00 - TURBO MODE'],
    [{ active: true, endTime: NOW + 3_600_000 }, '60:00 - TURBO MODE'],
    [{ active: false, endTime: -62135596800000 }, '5:00 - TURBO MODE'],
  ])('turbo label of %j', (rec, label) => {
    expect(`${turboTime(rec, countdown(rec, NOW))} - ${t('turbo.mode')}`).toBe(label);
  });
});

describe('status look', () => {
  it.each([
    ['idle', 'Not Connected', 'var(--text)', 'var(--gray)', 'transparent'],
    ['starting', 'Connecting...', 'var(--blue)', 'var(--blue)', 'rgba(0, 153, 255, 0.3)'],
    ['running', "You're in the Orvel", 'var(--green)', 'var(--green)', 'rgba(82, 190, 128, 0.3)'],
    ['stopping', 'Disconnecting...', 'var(--blue)', 'var(--blue)', 'rgba(0, 153, 255, 0.3)'],
    ['failed', 'Connection Failed', 'var(--red)', 'var(--red)', 'rgba(255, 151, 151, 0.3)'],
    ['unknown(7)', '', 'var(--gray)', 'var(--gray)', 'transparent'],
    ['', '', 'var(--gray)', 'var(--gray)', 'transparent'],
    ['constructor', '', 'var(--gray)', 'var(--gray)', 'transparent'],
  ])('%j', (state, text, color, ring, glow) => {
    const look = statusLook(state);
    expect(look.textKey ? t(look.textKey) : '').toBe(text);
    expect([look.color, look.ring, look.glow]).toEqual([color, ring, glow]);
  });

  it.each([
    ['idle', 'connect'],
    ['failed', 'connect'],
    ['unknown(7)', 'connect'],
    ['running', 'disconnect'],
    ['starting', null],
    ['stopping', null],
  ])('connect click in %s', (state, action) => {
    expect(connectAction(state)).toBe(action);
  });
});

describe('extend button', () => {
  it.each([
    [55 * 60_000, false],
    [55 * 60_000 - 1_000, true],
    [60 * 60_000, false],
    [1_000, true],
  ])('with %d ms left visible=%s', (left, visible) => {
    expect(extendVisible({ active: true, endTime: NOW + left }, NOW)).toBe(visible);
  });

  it('never shows for inactive turbo', () => {
    expect(extendVisible({ active: false, endTime: NOW + 1000 }, NOW)).toBe(false);
  });
});

describe('page state', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  it('decides the extend button only when a turbo record arrives', () => {
    const state = createPageState();
    state.turbo.set({ active: true, endTime: NOW + 55 * 60_000 });
    expect(get(state.extendShown)).toBe(false);
    vi.advanceTimersByTime(10_000); // the clock ticks, 54:50 left
    expect(get(state.countdown)).toBe('54:50');
    expect(get(state.extendShown)).toBe(false);
    state.turbo.set({ active: true, endTime: NOW + 55 * 60_000 }); // same end, arrives now
    expect(get(state.extendShown)).toBe(true);
    state.turbo.set({ active: false, endTime: 0 });
    expect(get(state.extendShown)).toBe(false);
    state.dispose();
  });

  it('ticks the clock every second only while turbo is active', () => {
    const state = createPageState();
    state.turbo.set({ active: true, endTime: NOW + 61_500 });
    expect(get(state.countdown)).toBe('1:02');
    vi.advanceTimersByTime(1_000);
    expect(get(state.countdown)).toBe('1:01');
    vi.advanceTimersByTime(61_000);
    expect(get(state.countdown)).toBe('0:00');
    state.turbo.set({ active: false, endTime: 0 });
    expect(vi.getTimerCount()).toBe(0);
    const frozen = get(state.clock);
    vi.advanceTimersByTime(5_000);
    expect(get(state.clock)).toBe(frozen);
    state.dispose();
  });

  it('chooses the view and the strip position', () => {
    const state = createPageState();
    const seen: Array<[string, number]> = [];
    for (const s of ['main', 'settings', 'domains', 'dns', 'welcome'] as const) {
      state.screen.set(s);
      seen.push([get(state.view), get(state.stripOffset)]);
    }
    expect(seen).toEqual([
      ['strip', 0],
      ['strip', 1],
      ['strip', 2],
      ['strip', 2],
      ['welcome', 0],
    ]);
    state.screen.set('settings');
    state.requireUpdate();
    expect(get(state.view)).toBe('update');
    state.screen.set('main');
    expect(get(state.view)).toBe('update');
    state.dispose();
  });
});
