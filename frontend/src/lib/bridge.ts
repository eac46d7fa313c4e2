// The one way from the page to the desktop program and back.
//
// Page -> shell: a JSON text {"id", "method", "args"} posted to the channel
// that the shell puts into the top document before the page's scripts run:
// window.orvelShell.postMessage on Linux (WebKitGTK; it hands the text on to
// the shell only from the top document itself, never from a frame), or
// window.chrome.webview.postMessage on Windows (WebView2).
// Shell -> page: the shell evaluates JavaScript in the page:
//   window.orvel.__resolve(id, ok, value)   answers the call with that id
//   window.orvel.__emit(event, payload)     delivers "state:changed" / "turbo:changed"
// where value and payload are JSON texts written straight into the script.
// BRIDGE.md describes the contract for the shell in full.

export type EventCallback = (payload: unknown) => void;

export interface MessageTransport {
  postMessage(message: string): void;
}

export interface OrvelBridge {
  /** Whether a desktop shell is attached (the page is not running in a plain browser). */
  available(): boolean;
  /** Calls a method of App; resolves with its JSON result, rejects with an Error carrying the shell's error text. */
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  /** Subscribes to an event; returns the function that unsubscribes. */
  on(event: string, callback: EventCallback): () => void;
  /** Used by the shell only: answers call `id`. */
  __resolve(id: number, ok: boolean, value: unknown): void;
  /** Used by the shell only: delivers an event. */
  __emit(event: string, payload: unknown): void;
}

export const NOT_AVAILABLE = 'App not available';

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

interface HostWindow {
  orvel?: OrvelBridge;
  /** WebKitGTK: the shell's channel, in the top document only. */
  orvelShell?: MessageTransport;
  /** WebView2 on Windows: the host's web message channel. */
  chrome?: { webview?: MessageTransport };
}

/** The shell's message channel, looked up at each call (it exists before page scripts run). */
function findTransport(win: HostWindow): MessageTransport | null {
  const shell = win.orvelShell;
  if (shell && typeof shell.postMessage === 'function') return shell;
  const webview = win.chrome?.webview;
  if (webview && typeof webview.postMessage === 'function') return webview;
  return null;
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value === null || value === undefined) return 'unknown error';
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export function createBridge(win: HostWindow): OrvelBridge {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<EventCallback>>();

  const bridge: OrvelBridge = {
    available: () => findTransport(win) !== null,

    call<T>(method: string, ...args: unknown[]): Promise<T> {
      const transport = findTransport(win);
      if (!transport) return Promise.reject(new Error(NOT_AVAILABLE));
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        try {
          transport.postMessage(JSON.stringify({ id, method, args }));
        } catch (err) {
          pending.delete(id);
          reject(new Error(errorText(err)));
        }
      });
    },

    on(event, callback) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(callback);
      return () => {
        listeners.get(event)?.delete(callback);
      };
    },

    __resolve(id, ok, value) {
      const entry = pending.get(id);
      if (!entry) return; // unknown or already answered
      pending.delete(id);
      if (ok) entry.resolve(value === undefined ? null : value);
      else entry.reject(new Error(errorText(value)));
    },

    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of [...set]) {
        try {
          callback(payload);
        } catch (err) {
          console.error(`orvel: listener of ${event} failed:`, err);
        }
      }
    },
  };
  return bridge;
}

/** Installs window.orvel once and returns it. */
export function installBridge(win: HostWindow = globalThis as unknown as HostWindow): OrvelBridge {
  if (!win.orvel) {
    win.orvel = createBridge(win);
  }
  return win.orvel;
}
