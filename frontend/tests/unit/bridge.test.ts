import { describe, expect, it, vi } from 'vitest';
import { createBridge } from '../../src/lib/bridge';
import { createApi } from '../../src/lib/api';

/** A window with a shell message handler that records what the page posts. */
function shellWindow() {
  const posted: Array<{ id: number; method: string; args: unknown[] }> = [];
  const win = {
    orvelShell: { postMessage: (m: string) => void posted.push(JSON.parse(m)) },
  };
  return { win, posted };
}

describe('bridge', () => {
  it('posts calls as JSON and settles them by id', async () => {
    const { win, posted } = shellWindow();
    const bridge = createBridge(win);
    const a = bridge.call('RemoveCustomBypassDomain', 2);
    const b = bridge.call('ApplyRemoteConfig', '{}', '[]', 0);
    expect(posted).toEqual([
      { id: 1, method: 'RemoveCustomBypassDomain', args: [2] },
      { id: 2, method: 'ApplyRemoteConfig', args: ['{}', '[]', 0] },
    ]);
    bridge.__resolve(2, false, 'config store not available');
    bridge.__resolve(1, true, { success: true });
    bridge.__resolve(1, true, { success: false }); // a second answer is ignored
    await expect(a).resolves.toEqual({ success: true });
    await expect(b).rejects.toThrow('config store not available');
  });

  it('answers null for methods without a result', async () => {
    const { win } = shellWindow();
    const bridge = createBridge(win);
    const p = bridge.call('OpenURL', 'https://x.test');
    bridge.__resolve(1, true, undefined);
    await expect(p).resolves.toBeNull();
  });

  it('rejects every call when no shell is attached', async () => {
    const bridge = createBridge({});
    expect(bridge.available()).toBe(false);
    await expect(bridge.call('GetStatus')).rejects.toThrow('App not available');
  });

  it('delivers events to each listener, also when one throws', () => {
    const { win } = shellWindow();
    const bridge = createBridge(win);
    const seen: unknown[] = [];
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.on('state:changed', () => {
      throw new Error('boom');
    });
    const off = bridge.on('state:changed', (p) => seen.push(p));
    bridge.__emit('state:changed', { state: 'running', error: '' });
    bridge.__emit('turbo:changed', { active: true, endTime: 1 });
    off();
    bridge.__emit('state:changed', { state: 'idle', error: '' });
    expect(seen).toEqual([{ state: 'running', error: '' }]);
    expect(err).toHaveBeenCalledTimes(2);
    err.mockRestore();
  });
});

describe('App access outside the shell', () => {
  const api = createApi(createBridge({}));

  it('answers the fallbacks', async () => {
    const notAvailable = { success: false, error: 'App not available' };
    expect(await api.exportLogs()).toEqual(notAvailable);
    expect(await api.clearLogs()).toEqual(notAvailable);
    expect(await api.addCustomBypassDomain('a.test')).toEqual(notAvailable);
    expect(await api.setCustomDNS('1.1.1.1')).toEqual(notAvailable);
    expect(await api.getVersion()).toBe('');
    expect(await api.getCustomDNS()).toEqual({ dns: '', isCustom: false });
    expect(await api.getCustomBypassDomains()).toEqual([]);
    expect(await api.getStatus()).toBeNull();
    expect(await api.getFullTunnelState()).toBeNull();
    await expect(api.hasSeenWelcome()).rejects.toThrow('App not available');
  });

  it('skips calls that return nothing', () => {
    expect(() => {
      api.connect();
      api.enableFullTunnel();
      api.openURL('https://x.test');
    }).not.toThrow();
  });
});

describe('App access in the shell', () => {
  it('reads failed calls as empty or unsuccessful answers', async () => {
    const { win, posted } = shellWindow();
    const bridge = createBridge(win);
    const api = createApi(bridge);
    const answers = [
      api.getCustomDNS(),
      api.getCustomBypassDomains(),
      api.getVersion(),
      api.setCustomDNS('1.1.1.1'),
      api.resetCustomDNS(),
      api.removeCustomBypassDomain(0),
    ];
    posted.forEach((m) => bridge.__resolve(m.id, false, 'gone'));
    expect(await Promise.all(answers)).toEqual([
      { dns: '', isCustom: false },
      [],
      '',
      { success: false, error: 'gone' },
      { success: false, error: 'gone' },
      { success: false, error: 'gone' },
    ]);
  });

  it('normalises event payloads', () => {
    const { win } = shellWindow();
    const bridge = createBridge(win);
    const api = createApi(bridge);
    const states: unknown[] = [];
    const turbos: unknown[] = [];
    api.onStateChanged((s) => states.push(s));
    api.onTurboChanged((t) => turbos.push(t));
    bridge.__emit('state:changed', { state: 'failed', error: 'service not available' });
    bridge.__emit('state:changed', null);
    bridge.__emit('turbo:changed', { active: true, endTime: 1767787500000 });
    bridge.__emit('turbo:changed', { active: false, endTime: -62135596800000 });
    const noStrategy = { title: '', probe: 'none', tried: 0, total: 0 };
    expect(states).toEqual([
      { state: 'failed', error: 'service not available', strategy: noStrategy },
      { state: '', error: '', strategy: noStrategy },
    ]);
    expect(turbos).toEqual([
      { active: true, endTime: 1767787500000 },
      { active: false, endTime: -62135596800000 },
    ]);
  });
});

describe('bridge on WebView2', () => {
  it('posts to window.chrome.webview when there is no WebKit handler', async () => {
    const posted: string[] = [];
    const bridge = createBridge({ chrome: { webview: { postMessage: (m: string) => void posted.push(m) } } });
    expect(bridge.available()).toBe(true);
    const p = bridge.call('GetVersion');
    expect(JSON.parse(posted[0])).toEqual({ id: 1, method: 'GetVersion', args: [] });
    bridge.__resolve(1, true, 'v0.2.2');
    await expect(p).resolves.toBe('v0.2.2');
  });
});
