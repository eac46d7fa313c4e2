import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createTimedText } from '../../src/lib/timedText';

describe('timed message', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a new message restarts the lifetime', () => {
    const msg = createTimedText(5000);
    msg.show('first');
    vi.advanceTimersByTime(4000);
    msg.show('second');
    vi.advanceTimersByTime(4000);
    expect(get(msg)).toBe('second');
    vi.advanceTimersByTime(1000);
    expect(get(msg)).toBe('');
  });

  it('a held message stays and cancels a pending clear', () => {
    const msg = createTimedText(5000);
    msg.show('done');
    vi.advanceTimersByTime(3000);
    msg.hold('working...');
    vi.advanceTimersByTime(60_000);
    expect(get(msg)).toBe('working...');
    msg.clear();
    expect(get(msg)).toBe('');
    expect(vi.getTimerCount()).toBe(0);
  });
});
