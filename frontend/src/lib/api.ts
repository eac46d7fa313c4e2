// Typed access to the methods of the desktop application object App.
// Every call goes through the bridge. When no shell is attached (the page
// runs in a plain browser) the methods answer the fallbacks below instead.

import { NOT_AVAILABLE, installBridge, type OrvelBridge } from './bridge';

/** Where the service's search for a working bypass strategy stands. */
export type ProbeState = 'none' | 'running' | 'found' | 'none_passed' | 'off' | 'remembered';

export const PROBE_STATES: readonly ProbeState[] = ['none', 'running', 'found', 'none_passed', 'off', 'remembered'];

export interface StrategyRecord {
  /** Strategy in use; '' while the bypass proxy is not running. */
  title: string;
  probe: ProbeState;
  /** Candidates finished in the current or last probe. */
  tried: number;
  /** Candidates in it. */
  total: number;
}

export interface StatusRecord {
  state: string;
  error: string;
  strategy: StrategyRecord;
}

export interface TurboRecord {
  active: boolean;
  /** End of turbo in Unix milliseconds. */
  endTime: number;
}

export interface SuccessRecord {
  success: boolean;
  error?: string;
}

export interface DomainAddRecord extends SuccessRecord {
  domain?: string;
}

export interface DnsRecord {
  dns: string;
  isCustom: boolean;
}

export const STATE_CHANGED = 'state:changed';
export const TURBO_CHANGED = 'turbo:changed';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The longest strategy title shown, in characters; a longer one is cut (titles come from a remote list). */
export const MAX_TITLE_LENGTH = 80;
/** Probes have a few dozen candidates at most; larger counts are not believed. */
const MAX_CANDIDATES = 1000;

function count(value: unknown): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= MAX_CANDIDATES ? value : 0;
}

export function toStrategyRecord(value: unknown): StrategyRecord {
  const rec = isObject(value) ? value : {};
  const probe = PROBE_STATES.find((p) => p === rec.probe) ?? 'none';
  const title = typeof rec.title === 'string' ? Array.from(rec.title).slice(0, MAX_TITLE_LENGTH).join('') : '';
  const total = count(rec.total);
  return { title, probe, tried: Math.min(count(rec.tried), total), total };
}

export function toStatusRecord(value: unknown): StatusRecord {
  const rec = isObject(value) ? value : {};
  return {
    state: typeof rec.state === 'string' ? rec.state : String(rec.state ?? ''),
    error: typeof rec.error === 'string' ? rec.error : '',
    strategy: toStrategyRecord(rec.strategy),
  };
}

export function toTurboRecord(value: unknown): TurboRecord {
  const rec = isObject(value) ? value : {};
  const end = Number(rec.endTime);
  return { active: rec.active === true, endTime: Number.isFinite(end) ? end : 0 };
}

function toSuccessRecord(value: unknown): SuccessRecord {
  const rec = isObject(value) ? value : {};
  const out: SuccessRecord = { success: rec.success === true };
  if (typeof rec.error === 'string') out.error = rec.error;
  return out;
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** What the screens and the remote-configuration fetch need of App. */
export interface AppApi {
  available(): boolean;
  onStateChanged(cb: (rec: StatusRecord) => void): () => void;
  onTurboChanged(cb: (rec: TurboRecord) => void): () => void;

  /** null when no shell is attached. Rejects when the call fails. */
  getStatus(): Promise<StatusRecord | null>;
  getFullTunnelState(): Promise<TurboRecord | null>;

  connect(): void;
  disconnect(): void;
  enableFullTunnel(): void;
  extendFullTunnel(): void;
  disableFullTunnel(): void;

  /** Rejects when the call fails or no shell is attached. */
  hasSeenWelcome(): Promise<boolean>;
  /** Rejects when the call fails or no shell is attached. */
  completeWelcome(): Promise<SuccessRecord>;

  /** The screen App kept from the page's last load; '' when none (or no shell, or a failure). */
  getPageScreen(): Promise<string>;
  /** Tells App the screen now shown. */
  setPageScreen(screen: string): void;

  getVersion(): Promise<string>;
  getCustomDNS(): Promise<DnsRecord>;
  setCustomDNS(address: string): Promise<SuccessRecord>;
  resetCustomDNS(): Promise<SuccessRecord>;
  getCustomBypassDomains(): Promise<string[]>;
  addCustomBypassDomain(input: string): Promise<DomainAddRecord>;
  removeCustomBypassDomain(index: number): Promise<SuccessRecord>;
  exportLogs(): Promise<SuccessRecord>;
  clearLogs(): Promise<SuccessRecord>;
  openURL(url: string): void;

  /** Asks the service for a probe of the bypass strategies; progress arrives with the status. */
  probeStrategies(): Promise<SuccessRecord>;
  /** Whether the service looks for a working strategy by itself (true when unknown). */
  getStrategyProbing(): Promise<boolean>;
  setStrategyProbing(enabled: boolean): Promise<SuccessRecord>;

  /** These three reject on failure; the caller checks available() first. */
  applyRemoteConfig(config: string, strategies: string, updateTime: number, probeTargets: string): Promise<void>;
  getSRSGenerationID(): Promise<string>;
  downloadSRS(url: string, generation: string): Promise<void>;
}

export function createApi(bridge: OrvelBridge): AppApi {
  const available = () => bridge.available();

  // Calls whose answers the page ignores: skipped without a shell, and a
  // failure only reaches the console (the outcome arrives by event).
  const fire = (method: string, ...args: unknown[]): void => {
    if (!available()) return;
    bridge.call(method, ...args).catch((err) => {
      console.warn(`${method} failed:`, errorMessage(err));
    });
  };

  // Calls whose failure reads as an unsuccessful answer.
  const successCall = async (
    method: string,
    args: unknown[],
    unavailable: SuccessRecord,
  ): Promise<SuccessRecord> => {
    if (!available()) return { ...unavailable };
    try {
      return toSuccessRecord(await bridge.call(method, ...args));
    } catch (err) {
      return { success: false, error: errorMessage(err) };
    }
  };

  const notAvailable: SuccessRecord = { success: false, error: NOT_AVAILABLE };

  return {
    available,
    onStateChanged: (cb) => bridge.on(STATE_CHANGED, (p) => cb(toStatusRecord(p))),
    onTurboChanged: (cb) => bridge.on(TURBO_CHANGED, (p) => cb(toTurboRecord(p))),

    async getStatus() {
      if (!available()) return null;
      return toStatusRecord(await bridge.call('GetStatus'));
    },
    async getFullTunnelState() {
      if (!available()) return null;
      return toTurboRecord(await bridge.call('GetFullTunnelState'));
    },

    connect: () => fire('Connect'),
    disconnect: () => fire('Disconnect'),
    enableFullTunnel: () => fire('EnableFullTunnel'),
    extendFullTunnel: () => fire('ExtendFullTunnel'),
    disableFullTunnel: () => fire('DisableFullTunnel'),

    async hasSeenWelcome() {
      const answer = await bridge.call('HasSeenWelcome');
      return answer === true;
    },
    async completeWelcome() {
      return toSuccessRecord(await bridge.call('CompleteWelcome'));
    },

    async getPageScreen() {
      if (!available()) return '';
      try {
        const screen = await bridge.call('GetPageScreen');
        return typeof screen === 'string' ? screen : '';
      } catch {
        return '';
      }
    },
    setPageScreen: (screen) => fire('SetPageScreen', screen),

    async getVersion() {
      if (!available()) return '';
      try {
        const v = await bridge.call('GetVersion');
        return typeof v === 'string' ? v : '';
      } catch {
        return '';
      }
    },
    async getCustomDNS() {
      const none: DnsRecord = { dns: '', isCustom: false };
      if (!available()) return none;
      try {
        const rec = await bridge.call('GetCustomDNS');
        if (!isObject(rec)) return none;
        return {
          dns: typeof rec.dns === 'string' ? rec.dns : '',
          isCustom: rec.isCustom === true,
        };
      } catch {
        return none;
      }
    },
    setCustomDNS: (address) => successCall('SetCustomDNS', [address], notAvailable),
    resetCustomDNS: () => successCall('ResetCustomDNS', [], { success: false }),
    async getCustomBypassDomains() {
      if (!available()) return [];
      try {
        const list = await bridge.call('GetCustomBypassDomains');
        return Array.isArray(list) ? list.filter((d): d is string => typeof d === 'string') : [];
      } catch {
        return [];
      }
    },
    async addCustomBypassDomain(input) {
      if (!available()) return { ...notAvailable };
      try {
        const rec = await bridge.call('AddCustomBypassDomain', input);
        const out: DomainAddRecord = toSuccessRecord(rec);
        if (isObject(rec) && typeof rec.domain === 'string') out.domain = rec.domain;
        return out;
      } catch (err) {
        return { success: false, error: errorMessage(err) };
      }
    },
    removeCustomBypassDomain: (index) =>
      successCall('RemoveCustomBypassDomain', [index], { success: false }),
    exportLogs: () => successCall('ExportLogs', [], notAvailable),
    clearLogs: () => successCall('ClearLogs', [], notAvailable),
    openURL: (url) => fire('OpenURL', url),

    probeStrategies: () => successCall('ProbeStrategies', [], notAvailable),
    async getStrategyProbing() {
      if (!available()) return true;
      try {
        const rec = await bridge.call('GetStrategyProbing');
        return !(isObject(rec) && rec.enabled === false);
      } catch {
        return true;
      }
    },
    setStrategyProbing: (enabled) => successCall('SetStrategyProbing', [enabled], notAvailable),

    async applyRemoteConfig(config, strategies, updateTime, probeTargets) {
      await bridge.call('ApplyRemoteConfig', config, strategies, updateTime, probeTargets);
    },
    async getSRSGenerationID() {
      const id = await bridge.call('GetSRSGenerationID');
      return typeof id === 'string' ? id : '';
    },
    async downloadSRS(url, generation) {
      await bridge.call('DownloadSRS', url, generation);
    },
  };
}

let shared: AppApi | null = null;

/** The page's App access, over window.orvel. */
export function appApi(): AppApi {
  if (!shared) shared = createApi(installBridge());
  return shared;
}
