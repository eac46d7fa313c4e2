// Fetch of the published remote configuration and the rule-set archive,
// handed to App. Runs once per page load in the background.

import type { AppApi } from './api';

export const KEY_SINGBOX_CONFIG = 'singbox_config_windows';
export const KEY_BYEDPI_CONFIG = 'byedpi_config_windows';
export const KEY_LAST_UPDATE_TIME = 'last_update_time_ios';
export const KEY_UPDATE_REQUIRED = 'update_required_desktop';
/** Hosts through which the service tries the bypass strategies (JSON array of {host, port}). */
export const KEY_PROBE_TARGETS = 'byedpi_probe_targets_windows';

/** Values used when Remote Config holds none for a key. */
export const REMOTE_DEFAULTS: Readonly<Record<string, string | number | boolean>> = {
  [KEY_SINGBOX_CONFIG]: '{}',
  [KEY_BYEDPI_CONFIG]: '[]',
  [KEY_LAST_UPDATE_TIME]: 0,
  [KEY_UPDATE_REQUIRED]: false,
  [KEY_PROBE_TARGETS]: '[]',
};

/** Remote Config keeps fetched values this long before it asks the service again. */
export const MIN_FETCH_INTERVAL_MS = 300_000;

/** The rule-set archive in the default storage bucket. */
export const SRS_OBJECT_PATH = 'geo-data/singbox_ios/srs_rules.zip';

export const MSG_FETCHED = 'Firebase Remote Config fetched successfully';
export const MSG_FETCH_FAILED = 'Firebase init/fetch failed, using cached configs:';
export const MSG_SRS_UP_TO_DATE = 'SRS files up to date';
export const MSG_SRS_UPDATED = 'SRS files updated';
export const MSG_SRS_FAILED = 'SRS update check failed:';

export interface RemoteSettings {
  minimumFetchIntervalMillis: number;
  defaults: Readonly<Record<string, string | number | boolean>>;
}

/** The remote service as the fetch sees it (Firebase in the page, a fake in tests). */
export interface RemoteSource {
  /** Fetches unless the last successful fetch is younger than the interval, then activates. */
  fetchAndActivate(): Promise<unknown>;
  getString(key: string): string;
  getNumber(key: string): number;
  getBoolean(key: string): boolean;
  /** Generation identifier of a storage object, from its metadata. */
  getGeneration(path: string): Promise<string>;
  getDownloadURL(path: string): Promise<string>;
}

export interface RemoteBackend {
  /** Initialises the client with the settings. */
  open(settings: RemoteSettings): Promise<RemoteSource>;
}

export interface Console {
  log(...args: unknown[]): void;
  warn(...args: unknown[]): void;
}

export type RemoteApp = Pick<
  AppApi,
  'available' | 'applyRemoteConfig' | 'getSRSGenerationID' | 'downloadSRS'
>;

export interface FetchDeps {
  backend: RemoteBackend | (() => Promise<RemoteBackend>);
  app: RemoteApp;
  requireUpdate(): void;
  console?: Console;
}

async function checkRuleSets(source: RemoteSource, app: RemoteApp, out: Console): Promise<void> {
  try {
    const remote = await source.getGeneration(SRS_OBJECT_PATH);
    const installed = await app.getSRSGenerationID();
    if (remote === installed) {
      out.log(MSG_SRS_UP_TO_DATE);
      return;
    }
    const url = await source.getDownloadURL(SRS_OBJECT_PATH);
    await app.downloadSRS(url, remote);
    out.log(MSG_SRS_UPDATED);
  } catch (err) {
    out.warn(MSG_SRS_FAILED, err);
  }
}

/** Never rejects: every failure ends in a console warning. */
export async function fetchRemoteConfig(deps: FetchDeps): Promise<void> {
  const out = deps.console ?? console;
  try {
    const backend = typeof deps.backend === 'function' ? await deps.backend() : deps.backend;
    const source = await backend.open({
      minimumFetchIntervalMillis: MIN_FETCH_INTERVAL_MS,
      defaults: REMOTE_DEFAULTS,
    });
    await source.fetchAndActivate();

    if (source.getBoolean(KEY_UPDATE_REQUIRED)) deps.requireUpdate();

    const config = source.getString(KEY_SINGBOX_CONFIG);
    const strategies = source.getString(KEY_BYEDPI_CONFIG);
    const updateTime = Math.trunc(source.getNumber(KEY_LAST_UPDATE_TIME)) || 0;
    const probeTargets = source.getString(KEY_PROBE_TARGETS);

    if (deps.app.available()) {
      await deps.app.applyRemoteConfig(config, strategies, updateTime, probeTargets);
      await checkRuleSets(source, deps.app, out);
    }
    out.log(MSG_FETCHED);
  } catch (err) {
    out.warn(MSG_FETCH_FAILED, err);
  }
}
