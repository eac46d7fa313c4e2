import { writable, type Readable } from 'svelte/store';

/**
 * A message line that clears itself a fixed time after it was last set.
 * show() (re)starts the timer; hold() shows a text without a timer (for
 * "in progress" texts) and cancels a pending one; clear() empties it.
 */
export interface TimedText extends Readable<string> {
  show(text: string): void;
  hold(text: string): void;
  clear(): void;
  /** Stops the timer, for when the owning screen goes away. */
  dispose(): void;
}

export function createTimedText(lifetimeMs: number): TimedText {
  const { subscribe, set } = writable('');
  let timer: ReturnType<typeof setTimeout> | null = null;

  const cancel = () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  };

  return {
    subscribe,
    show(text) {
      cancel();
      set(text);
      timer = setTimeout(() => {
        timer = null;
        set('');
      }, lifetimeMs);
    },
    hold(text) {
      cancel();
      set(text);
    },
    clear() {
      cancel();
      set('');
    },
    dispose: cancel,
  };
}
