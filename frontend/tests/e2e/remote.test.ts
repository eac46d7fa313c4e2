// The remote-configuration fetch through the real Firebase web SDK, with its
// network answered by the test (nothing leaves the machine).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openPage, serveDist, settle, waitForPane } from './harness';

let browser: Browser;
let server: { url: string; close: () => Promise<void> };

beforeAll(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const FETCH_FAILED = 'warning: Firebase init/fetch failed, using cached configs:';

describe('remote configuration', () => {
  it('without network: no App calls, no update screen, one warning', async () => {
    const p = await openPage(browser, server.url, { fake: {}, firebase: { kind: 'offline' } });
    await p.page.locator('.strip').waitFor();
    await expect
      .poll(() => p.console.filter((l) => l.startsWith(FETCH_FAILED)).length, { timeout: 15_000 })
      .toBe(1);
    await p.page.waitForTimeout(500);
    const methods = (await p.calls()).map((c) => c.method);
    expect(methods).not.toContain('ApplyRemoteConfig');
    expect(methods).not.toContain('DownloadSRS');
    expect(await p.page.locator('.update-screen').count()).toBe(0);
    expect(p.console.filter((l) => l.startsWith('warning: Firebase')).length).toBe(1);
    expect(p.errors).toEqual([]);
    await p.context.close();
  });

  it('the update flag replaces the open settings screen at once; values and rule sets reach App', async () => {
    let open!: () => void;
    const gate = new Promise<void>((ok) => (open = ok));
    const entries = {
      singbox_config_windows: '{"outbounds":[]}',
      byedpi_config_windows: '["--disorder 1"]',
      last_update_time_ios: '1767787500',
      update_required_desktop: 'true',
      byedpi_probe_targets_windows: '[{"host":"probe.test","port":443}]',
    };
    const p = await openPage(browser, server.url, {
      fake: { srsGeneration: '' },
      firebase: { kind: 'fake', entries, generation: '1767787000123456', gate },
    });
    const { page } = p;
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    await expect.poll(() => p.traffic.remoteConfigFetches, { timeout: 15_000 }).toBe(1);
    expect(await page.locator('.update-screen').count()).toBe(0);

    open();
    await page.locator('.update-screen').waitFor();
    expect(await page.locator('.strip').count()).toBe(0);
    expect(await page.locator('.update-screen h1').innerText()).toBe('Update Required');
    expect(await page.locator('.update-screen img').getAttribute('alt')).toBe('OrvelVPN');

    await expect
      .poll(() => p.console.includes('log: Firebase Remote Config fetched successfully'), { timeout: 15_000 })
      .toBe(true);
    expect(p.console).toContain('log: SRS files updated');
    const apply = await p.calls('ApplyRemoteConfig');
    expect(apply.map((c) => c.args)).toEqual([
      ['{"outbounds":[]}', '["--disorder 1"]', 1767787500, '[{"host":"probe.test","port":443}]'],
    ]);
    const download = await p.calls('DownloadSRS');
    expect(download).toHaveLength(1);
    const [url, gen] = download[0].args as [string, string];
    expect(gen).toBe('1767787000123456');
    expect(url).toContain('geo-data%2Fsingbox_ios%2Fsrs_rules.zip');
    expect(url).toContain('alt=media');
    await settle(page);
    await p.shot('update');

    await page.locator('.download').click();
    await expect.poll(async () => (await p.calls('OpenURL')).length).toBe(1);

    // A reload within five minutes uses the cached values: no second fetch,
    // the same values reach App again, and the installed rule sets match.
    const again = await openPage(browser, server.url, { context: p.context });
    await again.page.locator('.update-screen').waitFor();
    await expect
      .poll(() => again.console.includes('log: Firebase Remote Config fetched successfully'), { timeout: 15_000 })
      .toBe(true);
    expect(p.traffic.remoteConfigFetches).toBe(1);
    expect((await again.calls('ApplyRemoteConfig')).map((c) => c.args)).toEqual([
      ['{"outbounds":[]}', '["--disorder 1"]', 1767787500, '[{"host":"probe.test","port":443}]'],
    ]);
    expect(again.console).not.toContain('log: SRS files up to date'); // a fresh fake App has ''
    expect(await again.calls('DownloadSRS')).toHaveLength(1);
    await p.context.close();
  });

  it('the update screen stays when ApplyRemoteConfig fails; defaults for missing keys', async () => {
    const p = await openPage(browser, server.url, {
      fake: { applyRemoteConfigError: 'config store not available', srsGeneration: 'g1' },
      firebase: { kind: 'fake', entries: { update_required_desktop: 'true' }, generation: 'g1' },
      locale: 'ru-RU',
    });
    const { page } = p;
    await page.locator('.update-screen').waitFor({ timeout: 15_000 });
    await expect
      .poll(() => p.console.some((l) => l.startsWith(FETCH_FAILED)), { timeout: 15_000 })
      .toBe(true);
    expect(p.console.find((l) => l.startsWith(FETCH_FAILED))).toContain('config store not available');
    expect((await p.calls('ApplyRemoteConfig')).map((c) => c.args)).toEqual([['{}', '[]', 0, '[]']]);
    expect(await p.calls('GetSRSGenerationID')).toHaveLength(0);
    expect(await page.locator('.update-screen h1').innerText()).toBe('Требуется обновление');
    expect(await page.locator('.download').innerText()).toBe('Скачать обновление');
    await settle(page);
    await p.shot('ru-update');
    await p.context.close();
  });

  it('same generation installed: no download', async () => {
    const p = await openPage(browser, server.url, {
      fake: { srsGeneration: 'g1' },
      firebase: { kind: 'fake', entries: {}, generation: 'g1' },
    });
    await expect
      .poll(() => p.console.includes('log: Firebase Remote Config fetched successfully'), { timeout: 15_000 })
      .toBe(true);
    expect(p.console).toContain('log: SRS files up to date');
    expect(await p.calls('DownloadSRS')).toHaveLength(0);
    expect(await p.page.locator('.update-screen').count()).toBe(0);
    await p.context.close();
  });
});
