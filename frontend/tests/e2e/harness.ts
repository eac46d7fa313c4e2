// Runs the built page (dist/) in headless Debian Chromium with a stand-in
// desktop shell: the channel window.orvelShell installed before the page
// scripts, which answers calls the way the shell does, with
// window.orvel.__resolve(...) in the page.

import { createServer, type Server } from 'node:http';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type BrowserContext, type Page, type Route } from 'playwright-core';

export const FRONTEND_DIR = resolve(__dirname, '../..');
const DIST_DIR = join(FRONTEND_DIR, 'dist');
export const SCREENSHOT_DIR =
  process.env.ORVEL_SCREENSHOT_DIR ?? resolve(FRONTEND_DIR, '../build/screenshots');
const CHROMIUM = process.env.ORVEL_CHROMIUM ?? '/usr/bin/chromium';

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

/** Serves dist/ on 127.0.0.1 with a port chosen by the system. */
export async function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST_DIR, 'index.html'))) {
    throw new Error(`${DIST_DIR}/index.html is missing: run "npm run build" first`);
  }
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(DIST_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST_DIR) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

export async function launchBrowser(): Promise<Browser> {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} not found (Debian package "chromium")`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

/** What the stand-in App answers. */
export interface FakeAppOptions {
  hasSeenWelcome?: boolean | 'fail';
  status?: { state: string; error: string; strategy?: unknown };
  turbo?: { active: boolean; endTime: number };
  domains?: string[];
  /** Custom DNS server; '' for none. */
  dns?: string;
  version?: string;
  /** Answers of successive ExportLogs / ClearLogs / CompleteWelcome calls; the last one repeats. */
  exportAnswers?: unknown[];
  clearAnswers?: unknown[];
  welcomeAnswers?: unknown[];
  srsGeneration?: string;
  /** Error text with which ApplyRemoteConfig fails. */
  applyRemoteConfigError?: string;
  /** Methods whose answers wait until the test releases them. */
  hold?: string[];
  /** The screen App kept from an earlier load of the page ('' for none). */
  pageScreen?: string;
  /** The settings switch for the automatic strategy search (true when not given). */
  probing?: boolean;
  /** Answers of successive ProbeStrategies calls; the last one repeats. */
  probeAnswers?: unknown[];
  /** SetStrategyProbing answers this failure. */
  probingSaveFails?: boolean;
}

export interface RecordedCall {
  method: string;
  args: unknown[];
}

/** Runs in the page before its own scripts: records what its Content-Security-Policy refuses. */
function recordPolicyViolations(): void {
  const w = window as unknown as Record<string, any>;
  const seen: string[] = [];
  w.__cspViolations = seen;
  document.addEventListener('securitypolicyviolation', (e) => {
    seen.push(`${e.effectiveDirective} ${e.blockedURI}`);
  });
}

/** Runs in the page before its own scripts. */
function installFakeShell(opts: FakeAppOptions): void {
  const w = window as unknown as Record<string, any>;
  const calls: RecordedCall[] = [];
  const held: Record<string, number[]> = {};
  const state = {
    seen: opts.hasSeenWelcome ?? true,
    status: opts.status ?? { state: 'idle', error: '' },
    turbo: opts.turbo ?? { active: false, endTime: -62135596800000 },
    domains: [...(opts.domains ?? [])],
    dns: opts.dns ?? '',
    srs: opts.srsGeneration ?? '',
    pageScreen: opts.pageScreen ?? '',
    probing: opts.probing ?? true,
  };
  const next = (list: unknown[] | undefined, fallback: unknown) =>
    list && list.length > 0 ? (list.length > 1 ? list.shift() : list[0]) : fallback;
  const fail = (text: string) => ({ __fail: text });

  // Simplified rules of App for the settings it keeps.
  const parseDomain = (input: string) => {
    let d = input.trim();
    for (const p of ['https://', 'http://', 'www.']) if (d.startsWith(p)) d = d.slice(p.length);
    d = d.split('/')[0].split('?')[0].toLowerCase();
    return d && d.includes('.') && !/[ \t]/.test(d) ? d : '';
  };
  const isIPv4 = (s: string) =>
    /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/.test(s);

  const handlers: Record<string, (...a: any[]) => unknown> = {
    GetStatus: () => state.status,
    GetFullTunnelState: () => state.turbo,
    Connect: () => state.status,
    Disconnect: () => state.status,
    EnableFullTunnel: () => state.turbo,
    ExtendFullTunnel: () => state.turbo,
    DisableFullTunnel: () => state.turbo,
    HasSeenWelcome: () => (state.seen === 'fail' ? fail('config store not available') : state.seen),
    CompleteWelcome: () => next(opts.welcomeAnswers, { success: true }),
    GetVersion: () => opts.version ?? 'v0.2.2',
    GetCustomDNS: () => (state.dns ? { dns: state.dns, isCustom: true } : { dns: '', isCustom: false }),
    SetCustomDNS: (ip: string) => {
      if (!isIPv4(ip)) return { success: false, error: 'invalid_ip' };
      state.dns = ip;
      return { success: true };
    },
    ResetCustomDNS: () => {
      state.dns = '';
      return { success: true };
    },
    GetCustomBypassDomains: () => state.domains,
    AddCustomBypassDomain: (input: string) => {
      const d = parseDomain(input);
      if (!d) return { success: false, error: 'invalid' };
      if (state.domains.includes(d)) return { success: false, error: 'duplicate' };
      state.domains.push(d);
      return { success: true, domain: d };
    },
    RemoveCustomBypassDomain: (i: number) => {
      if (i < 0 || i >= state.domains.length) return { success: false, error: 'index_out_of_range' };
      state.domains.splice(i, 1);
      return { success: true };
    },
    ExportLogs: () => next(opts.exportAnswers, { success: true, filePath: '/home/u/Downloads/x.zip' }),
    ClearLogs: () => next(opts.clearAnswers, { success: true, count: 2 }),
    OpenURL: () => null,
    ApplyRemoteConfig: () => (opts.applyRemoteConfigError ? fail(opts.applyRemoteConfigError) : null),
    GetSRSGenerationID: () => state.srs,
    GetPageScreen: () => state.pageScreen,
    SetPageScreen: (screen: string) => {
      state.pageScreen = screen;
      return { success: true };
    },
    DownloadSRS: (_url: string, gen: string) => {
      state.srs = gen;
      return null;
    },
    ProbeStrategies: () => next(opts.probeAnswers, { success: true }),
    GetStrategyProbing: () => ({ enabled: state.probing }),
    SetStrategyProbing: (enabled: boolean) => {
      if (opts.probingSaveFails) return { success: false, error: 'save_failed' };
      state.probing = enabled;
      return { success: true };
    },
  };

  // What the shell does: run window.orvel.__resolve with the id, the flag and a JSON value. (A
  // real shell evaluates that as a script from outside the page, which the page's
  // Content-Security-Policy does not govern; in here an eval would be refused, so the call is made
  // directly, with the value through JSON as the shell writes it.)
  const answer = (id: number, method: string, args: unknown[]) => {
    const h = handlers[method];
    let ok = true;
    let value: unknown = null;
    if (!h) {
      ok = false;
      value = `unknown method ${method}`;
    } else {
      const r = h(...args) as any;
      if (r && typeof r === 'object' && '__fail' in r) {
        ok = false;
        value = r.__fail;
      } else value = r ?? null;
    }
    w.orvel && w.orvel.__resolve(id, ok, JSON.parse(JSON.stringify(value)));
  };
  const pendingArgs: Record<number, unknown[]> = {};

  w.orvelShell = {
    postMessage(raw: string) {
      const msg = JSON.parse(raw) as { id: number; method: string; args: unknown[] };
      calls.push({ method: msg.method, args: msg.args });
      if ((opts.hold ?? []).includes(msg.method)) {
        (held[msg.method] ??= []).push(msg.id);
        pendingArgs[msg.id] = msg.args;
        return;
      }
      setTimeout(() => answer(msg.id, msg.method, msg.args), 0);
    },
  };
  w.__fake = {
    calls,
    state,
    heldCount: (method: string) => (held[method] ?? []).length,
    release(method: string) {
      const id = (held[method] ?? []).shift();
      if (id === undefined) throw new Error(`no held ${method} call`);
      answer(id, method, pendingArgs[id]);
    },
    emit(event: string, payload: unknown) {
      w.orvel.__emit(event, JSON.parse(JSON.stringify(payload)));
    },
  };
}

export type FirebaseMode =
  | { kind: 'offline' }
  | {
      kind: 'fake';
      /** Remote Config entries as the service sends them (texts). */
      entries: Record<string, string>;
      generation: string;
      /** When set, the Remote Config answer waits for this promise. */
      gate?: Promise<void>;
    };

export interface FirebaseTraffic {
  remoteConfigFetches: number;
  metadataReads: number;
  other: string[];
}

/** Every request that does not go to the local server is answered here; nothing leaves the machine. */
async function routeOutside(context: BrowserContext, mode: FirebaseMode, traffic: FirebaseTraffic) {
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    async (route: Route) => {
      const url = new URL(route.request().url());
      if (mode.kind === 'offline') {
        traffic.other.push(url.href);
        await route.abort('internetdisconnected');
        return;
      }
      const cors = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': '*',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        'Access-Control-Expose-Headers': 'ETag',
      };
      if (route.request().method() === 'OPTIONS') {
        await route.fulfill({ status: 204, headers: cors });
        return;
      }
      const json = (body: unknown, extra: Record<string, string> = {}) =>
        route.fulfill({
          status: 200,
          headers: { ...cors, 'Content-Type': 'application/json', ...extra },
          body: JSON.stringify(body),
        });
      if (url.hostname === 'firebaseinstallations.googleapis.com') {
        await json({
          name: 'projects/p/installations/fid',
          fid: 'cVnQ4rsJGDl5bCN3BoNCvm',
          refreshToken: 'refresh',
          authToken: { token: 'auth', expiresIn: '604800s' },
        });
      } else if (url.hostname === 'firebaseremoteconfig.googleapis.com') {
        traffic.remoteConfigFetches++;
        if (mode.gate) await mode.gate;
        await json({ entries: mode.entries, state: 'UPDATE', templateVersion: '7' }, { ETag: 'etag-7' });
      } else if (url.hostname === 'firebasestorage.googleapis.com' && !url.searchParams.has('alt')) {
        traffic.metadataReads++;
        const name = decodeURIComponent(url.pathname.split('/o/')[1] ?? '');
        await json({
          name,
          bucket: 'orvel-placeholder.appspot.com',
          generation: mode.generation,
          metageneration: '1',
          contentType: 'application/zip',
          size: '1234',
          downloadTokens: 'tok-1',
        });
      } else {
        traffic.other.push(url.href);
        await route.abort('internetdisconnected');
      }
    },
  );
}

export interface OpenPage {
  page: Page;
  context: BrowserContext;
  console: string[];
  errors: string[];
  traffic: FirebaseTraffic;
  calls(method?: string): Promise<RecordedCall[]>;
  emit(event: string, payload: unknown): Promise<void>;
  /** What the page's Content-Security-Policy refused so far ("directive blocked-uri"). */
  violations(): Promise<string[]>;
  release(method: string): Promise<void>;
  shot(name: string): Promise<void>;
}

export interface OpenOptions {
  fake?: FakeAppOptions | null;
  locale?: string;
  firebase?: FirebaseMode;
  /** Reuse a context (same storage, for reload tests). */
  context?: BrowserContext;
  /** Fixed Date.now() for the page. */
  fixedTime?: number;
}

export async function openPage(browser: Browser, baseUrl: string, opts: OpenOptions = {}): Promise<OpenPage> {
  const traffic: FirebaseTraffic = { remoteConfigFetches: 0, metadataReads: 0, other: [] };
  const context =
    opts.context ??
    (await browser.newContext({
      viewport: { width: 420, height: 680 },
      locale: opts.locale ?? 'en-US',
      deviceScaleFactor: 1,
    }));
  if (!opts.context) await routeOutside(context, opts.firebase ?? { kind: 'offline' }, traffic);
  const page = await context.newPage();
  const consoleLines: string[] = [];
  const errors: string[] = [];
  page.on('console', (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => errors.push(String(e)));
  if (opts.fixedTime !== undefined) await page.clock.setFixedTime(opts.fixedTime);
  await page.addInitScript(recordPolicyViolations);
  if (opts.fake !== null) await page.addInitScript(installFakeShell, opts.fake ?? {});
  await page.goto(baseUrl);
  return {
    page,
    context,
    console: consoleLines,
    errors,
    traffic,
    calls: (method) =>
      page.evaluate(
        (m) =>
          ((window as any).__fake.calls as RecordedCall[]).filter((c) => m === undefined || c.method === m),
        method,
      ),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as any).__fake.emit(e, p), [event, payload] as const),
    violations: () => page.evaluate(() => [...((window as any).__cspViolations as string[])]),
    release: (method) => page.evaluate((m) => (window as any).__fake.release(m), method),
    async shot(name) {
      mkdirSync(SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
    },
  };
}

/** Waits until the strip has slid to a pane and the slide is over. */
export async function waitForPane(page: Page, offset: 0 | 1 | 2): Promise<void> {
  await page.locator(`.strip[data-offset="${offset}"]`).waitFor();
  await page.waitForFunction(() => {
    const strip = document.querySelector('.strip');
    return !!strip && strip.getAnimations().length === 0;
  });
}

/** Waits until every finite animation and transition of the page has ended. */
export async function settle(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  );
}
