import { describe, expect, it, vi } from 'vitest';
import {
  fetchRemoteConfig,
  type RemoteBackend,
  type RemoteSettings,
  type RemoteSource,
  type RemoteApp,
} from '../../src/lib/remoteConfig';

const ARCHIVE = 'geo-data/singbox_ios/srs_rules.zip';

/**
 * A stand-in for the remote service with the client library's cache rule:
 * a fetch goes to the network unless the last successful one is younger
 * than the minimum fetch interval the client was given.
 */
class FakeService {
  online = true;
  published: Record<string, string> = {};
  generation = 'gen-2';
  storageFails = false;
  now = 1_000_000;
  networkFetches = 0;
  metadataReads = 0;
  private cache: { at: number; values: Record<string, string> } | null = null;

  backend(): RemoteBackend {
    return {
      open: async (settings: RemoteSettings) => this.source(settings),
    };
  }

  private source(settings: RemoteSettings): RemoteSource {
    let active: Record<string, string> = {};
    const raw = (key: string): string | undefined =>
      key in active ? active[key] : settings.defaults[key] === undefined ? undefined : String(settings.defaults[key]);
    return {
      fetchAndActivate: async () => {
        if (!this.cache || this.now - this.cache.at >= settings.minimumFetchIntervalMillis) {
          if (!this.online) throw new Error('remoteconfig/fetch-client-network');
          this.networkFetches++;
          this.cache = { at: this.now, values: { ...this.published } };
        }
        active = { ...this.cache.values };
        return true;
      },
      getString: (key) => raw(key) ?? '',
      getNumber: (key) => Number(raw(key) ?? 0),
      getBoolean: (key) => ['1', 'true', 't', 'yes', 'y', 'on'].includes((raw(key) ?? '').toLowerCase()),
      getGeneration: async (path) => {
        expect(path).toBe(ARCHIVE);
        if (this.storageFails) throw new Error('storage/retry-limit-exceeded');
        this.metadataReads++;
        return this.generation;
      },
      getDownloadURL: async (path) => `https://storage.test/${encodeURIComponent(path)}?alt=media&token=t`,
    };
  }
}

function fakeApp(opts: { available?: boolean; installed?: string; applyFails?: boolean } = {}) {
  const calls: Array<[string, ...unknown[]]> = [];
  const app: RemoteApp = {
    available: () => opts.available ?? true,
    applyRemoteConfig: async (...a) => {
      calls.push(['ApplyRemoteConfig', ...a]);
      if (opts.applyFails) throw new Error('config store not available');
    },
    getSRSGenerationID: async () => {
      calls.push(['GetSRSGenerationID']);
      return opts.installed ?? '';
    },
    downloadSRS: async (...a) => {
      calls.push(['DownloadSRS', ...a]);
    },
  };
  return { app, calls };
}

function capture() {
  const log = vi.fn();
  const warn = vi.fn();
  return { console: { log, warn }, log, warn };
}

async function run(service: FakeService, app: RemoteApp) {
  const out = capture();
  let update = false;
  await fetchRemoteConfig({
    backend: service.backend(),
    app,
    requireUpdate: () => (update = true),
    console: out.console,
  });
  return { ...out, update };
}

const URL = 'https://storage.test/geo-data%2Fsingbox_ios%2Fsrs_rules.zip?alt=media&token=t';

describe('remote configuration fetch', () => {
  it('applies the published values and downloads a new rule-set archive', async () => {
    const service = new FakeService();
    service.published = {
      singbox_config_windows: '{"route":{}}',
      byedpi_config_windows: '["--split 1"]',
      last_update_time_ios: '1767787500',
      update_required_desktop: 'false',
      byedpi_probe_targets_windows: '[{"host":"probe.test","port":443}]',
    };
    const { app, calls } = fakeApp({ installed: 'gen-1' });
    const r = await run(service, app);
    expect(calls).toEqual([
      ['ApplyRemoteConfig', '{"route":{}}', '["--split 1"]', 1767787500, '[{"host":"probe.test","port":443}]'],
      ['GetSRSGenerationID'],
      ['DownloadSRS', URL, 'gen-2'],
    ]);
    expect(r.update).toBe(false);
    expect(r.log.mock.calls).toEqual([['SRS files updated'], ['Firebase Remote Config fetched successfully']]);
    expect(r.warn).not.toHaveBeenCalled();
  });

  it('without network calls nothing and warns once', async () => {
    const service = new FakeService();
    service.online = false;
    service.published = { update_required_desktop: 'true' };
    const { app, calls } = fakeApp();
    const r = await run(service, app);
    expect(calls).toEqual([]);
    expect(r.update).toBe(false);
    expect(r.log).not.toHaveBeenCalled();
    expect(r.warn).toHaveBeenCalledTimes(1);
    expect(r.warn.mock.calls[0][0]).toBe('Firebase init/fetch failed, using cached configs:');
    expect(String(r.warn.mock.calls[0][1])).toContain('fetch-client-network');
  });

  it('uses the cached values within five minutes', async () => {
    const service = new FakeService();
    service.published = { singbox_config_windows: '{"v":1}', last_update_time_ios: '11' };
    const first = fakeApp({ installed: 'gen-2' });
    await run(service, first.app);

    service.published = { singbox_config_windows: '{"v":2}', last_update_time_ios: '22' };
    service.online = false;
    service.now += 299_000;
    const second = fakeApp({ installed: 'gen-2' });
    const r = await run(service, second.app);
    expect(service.networkFetches).toBe(1);
    expect(second.calls[0]).toEqual(['ApplyRemoteConfig', '{"v":1}', '[]', 11, '[]']);
    expect(r.warn).not.toHaveBeenCalled();

    service.online = true;
    service.now += 1_000; // five minutes after the first fetch
    const third = fakeApp({ installed: 'gen-2' });
    await run(service, third.app);
    expect(service.networkFetches).toBe(2);
    expect(third.calls[0]).toEqual(['ApplyRemoteConfig', '{"v":2}', '[]', 22, '[]']);
  });

  it('passes the defaults for keys without a remote value', async () => {
    const service = new FakeService();
    const { app, calls } = fakeApp({ installed: 'gen-2' });
    const r = await run(service, app);
    expect(calls[0]).toEqual(['ApplyRemoteConfig', '{}', '[]', 0, '[]']);
    expect(r.update).toBe(false);
  });

  it('raises the update gate even when ApplyRemoteConfig fails', async () => {
    const service = new FakeService();
    service.published = { update_required_desktop: 'true' };
    const { app, calls } = fakeApp({ applyFails: true });
    const r = await run(service, app);
    expect(r.update).toBe(true);
    expect(calls.map((c) => c[0])).toEqual(['ApplyRemoteConfig']);
    expect(r.log).not.toHaveBeenCalled();
    expect(r.warn.mock.calls).toEqual([
      ['Firebase init/fetch failed, using cached configs:', new Error('config store not available')],
    ]);
  });

  it.each([
    ['same generation', 'gen-2', false, 'SRS files up to date'],
    ['empty installed generation', '', true, 'SRS files updated'],
    ['older generation', 'gen-1', true, 'SRS files updated'],
  ])('%s: download=%s', async (_name, installed, download, message) => {
    const service = new FakeService();
    const { app, calls } = fakeApp({ installed });
    const r = await run(service, app);
    expect(calls.some((c) => c[0] === 'DownloadSRS')).toBe(download);
    expect(r.log.mock.calls).toEqual([[message], ['Firebase Remote Config fetched successfully']]);
  });

  it('a failing rule-set check leaves the fetch successful', async () => {
    const service = new FakeService();
    service.storageFails = true;
    const { app, calls } = fakeApp();
    const r = await run(service, app);
    expect(calls.map((c) => c[0])).toEqual(['ApplyRemoteConfig']);
    expect(r.warn.mock.calls).toEqual([['SRS update check failed:', new Error('storage/retry-limit-exceeded')]]);
    expect(r.log.mock.calls).toEqual([['Firebase Remote Config fetched successfully']]);
  });

  it('outside the shell fetches but hands nothing over', async () => {
    const service = new FakeService();
    service.published = { update_required_desktop: 'true' };
    const { app, calls } = fakeApp({ available: false });
    const r = await run(service, app);
    expect(calls).toEqual([]);
    expect(service.metadataReads).toBe(0);
    expect(r.update).toBe(true);
    expect(r.log.mock.calls).toEqual([['Firebase Remote Config fetched successfully']]);
  });

  it('a failing initialisation only warns', async () => {
    const { app, calls } = fakeApp();
    const out = capture();
    await fetchRemoteConfig({
      backend: async () => {
        throw new Error('chunk load failed');
      },
      app,
      requireUpdate: () => {
        throw new Error('must not be called');
      },
      console: out.console,
    });
    expect(calls).toEqual([]);
    expect(out.warn).toHaveBeenCalledTimes(1);
  });
});
