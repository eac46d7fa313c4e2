import { describe, expect, it, vi } from 'vitest';

// The SDK itself is replaced: this checks what the page asks of it.
const rc = { settings: { minimumFetchIntervalMillis: 43_200_000, fetchTimeoutMillis: 60_000 }, defaultConfig: {} };
const calls: string[] = [];
vi.mock('firebase/app', () => ({
  getApps: () => [],
  getApp: () => {
    throw new Error('no app');
  },
  initializeApp: (cfg: Record<string, string>) => {
    calls.push(`initializeApp ${cfg.projectId}`);
    return { name: '[DEFAULT]' };
  },
}));
vi.mock('firebase/remote-config', () => ({
  getRemoteConfig: () => rc,
  fetchAndActivate: async () => {
    calls.push('fetchAndActivate');
    return true;
  },
  getString: (_: unknown, k: string) => `s:${k}`,
  getNumber: () => 42,
  getBoolean: () => true,
}));
vi.mock('firebase/storage', () => ({
  getStorage: () => ({}),
  ref: (_: unknown, path: string) => ({ path }),
  getMetadata: async (r: { path: string }) => ({ generation: `gen-of-${r.path}` }),
  getDownloadURL: async (r: { path: string }) => `url-of-${r.path}`,
}));

describe('Firebase backend', () => {
  it('sets the interval and defaults, keeps other settings, and maps storage calls', async () => {
    const { firebaseBackend } = await import('../../src/lib/firebaseBackend');
    const { REMOTE_DEFAULTS } = await import('../../src/lib/remoteConfig');
    const source = await firebaseBackend.open({ minimumFetchIntervalMillis: 300_000, defaults: REMOTE_DEFAULTS });
    expect(rc.settings).toEqual({ minimumFetchIntervalMillis: 300_000, fetchTimeoutMillis: 60_000 });
    expect(rc.defaultConfig).toEqual({
      singbox_config_windows: '{}',
      byedpi_config_windows: '[]',
      last_update_time_ios: 0,
      update_required_desktop: false,
      byedpi_probe_targets_windows: '[]',
    });
    await source.fetchAndActivate();
    expect(calls).toEqual(['initializeApp orvel-placeholder', 'fetchAndActivate']);
    expect(source.getString('singbox_config_windows')).toBe('s:singbox_config_windows');
    expect(await source.getGeneration('geo-data/singbox_ios/srs_rules.zip')).toBe(
      'gen-of-geo-data/singbox_ios/srs_rules.zip',
    );
    expect(await source.getDownloadURL('a/b.zip')).toBe('url-of-a/b.zip');
  });
});
