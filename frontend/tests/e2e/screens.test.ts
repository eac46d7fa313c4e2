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

describe('start-up', () => {
  it('first run shows the welcome screen and continues to main', async () => {
    const p = await openPage(browser, server.url, {
      fake: { hasSeenWelcome: false, hold: ['CompleteWelcome'] },
    });
    const { page } = p;
    await expect.poll(() => page.locator('h1').first().textContent()).toBe('Welcome to Orvel');
    expect(await page.title()).toBe('Orvel VPN');
    expect(await page.locator('.section-title').innerText()).toBe('Keep VPN on\nall the time!');
    await page.locator('.continue').waitFor();
    await settle(page);
    await p.shot('welcome');

    await page.locator('.continue').click();
    await page.locator('.continue .spinner').waitFor();
    expect(await page.locator('.continue').isDisabled()).toBe(true);
    await page.locator('.continue').dispatchEvent('click'); // ignored while the call runs
    expect(await page.evaluate(() => (window as any).__fake.heldCount('CompleteWelcome'))).toBe(1);

    await p.release('CompleteWelcome');
    await page.locator('.strip').waitFor();
    await expect.poll(() => page.locator('.welcome, .continue').count()).toBe(0);
    expect(await page.locator('.status').innerText()).toBe('Not Connected');
    expect(await p.calls('CompleteWelcome')).toHaveLength(1);
    await settle(page);
    await p.shot('main-idle');
    expect(p.errors).toEqual([]);
    await p.context.close();
  });

  it('a failed welcome shows the error under the button until the next attempt', async () => {
    const p = await openPage(browser, server.url, {
      fake: { hasSeenWelcome: false, welcomeAnswers: [{ success: false, error: 'x', errorType: 'unexpected' }, { success: true }] },
    });
    const { page } = p;
    await page.locator('.continue').click();
    await expect.poll(() => page.locator('.error').innerText()).toBe('Unexpected error');
    await p.shot('welcome-error');
    await page.locator('.continue').click();
    await page.locator('.strip').waitFor();
    await p.context.close();
  });

  it.each([
    ['seen', true],
    ['failing', 'fail' as const],
  ])('HasSeenWelcome %s shows the main screen', async (_name, seen) => {
    const p = await openPage(browser, server.url, { fake: { hasSeenWelcome: seen } });
    await p.page.locator('.strip').waitFor();
    expect(await p.page.locator('.continue').count()).toBe(0);
    const order = (await p.calls()).map((c) => c.method).slice(0, 4).sort();
    expect(order).toEqual(['GetFullTunnelState', 'GetPageScreen', 'GetStatus', 'HasSeenWelcome']);
    await p.context.close();
  });

  // The window's page is made anew each time the window is shown: it comes back to the screen App
  // kept, with the state App has now, and tells App each screen it moves to.
  it.each([
    ['domains', '2'],
    ['dns', '2'],
    ['settings', '1'],
  ])('a page loaded again comes back to the %s screen that App kept', async (screen, offset) => {
    const p = await openPage(browser, server.url, {
      fake: { pageScreen: screen, status: { state: 'running', error: '' }, domains: ['a.test'] },
    });
    const { page } = p;
    await page.locator('.strip').waitFor();
    expect(await page.locator('.strip').getAttribute('data-offset')).toBe(offset);
    const kept = () => page.evaluate(() => (window as any).__fake.state.pageScreen);
    await expect.poll(kept).toBe(screen);
    await expect.poll(() => p.calls('SetPageScreen')).toHaveLength(1);
    expect(await page.locator('.status').innerText()).toBe("You're in the Orvel");
    expect(p.errors).toEqual([]);
    await p.context.close();
  });

  it('the first load tells App the main screen, and every move after it', async () => {
    const p = await openPage(browser, server.url, { fake: {} });
    const { page } = p;
    await page.locator('.strip').waitFor();
    const kept = () => page.evaluate(() => (window as any).__fake.state.pageScreen);
    await expect.poll(kept).toBe('main');
    await page.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(kept).toBe('settings');
    await p.context.close();
  });

  it('a kept welcome or unknown screen is not restored', async () => {
    for (const kept of ['welcome', 'update', 'nonsense']) {
      const p = await openPage(browser, server.url, { fake: { pageScreen: kept } });
      await p.page.locator('.strip').waitFor();
      await expect
        .poll(() => p.page.evaluate(() => (window as any).__fake.state.pageScreen))
        .toBe('main');
      await p.context.close();
    }
  });
});

describe('main screen', () => {
  it('connect button follows the state and calls Connect or Disconnect', async () => {
    const p = await openPage(browser, server.url, { fake: { status: { state: 'failed', error: 'boom' } } });
    const { page } = p;
    const status = page.locator('.status');
    const connect = page.locator('.connect');
    await expect.poll(() => status.innerText()).toBe('Connection Failed');
    await expect.poll(() => status.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 151, 151)');
    expect(await page.locator('body').innerText()).not.toContain('boom');
    await settle(page);
    await p.shot('main-failed');

    await connect.click();
    await expect.poll(async () => (await p.calls('Connect')).length).toBe(1);

    await p.emit('state:changed', { state: 'starting', error: '' });
    await expect.poll(() => status.innerText()).toBe('Connecting...');
    expect(await connect.isDisabled()).toBe(true);
    expect(await page.locator('button.turbo').isDisabled()).toBe(true);
    await connect.dispatchEvent('click');
    await page.waitForTimeout(100);
    expect(await p.calls('Connect')).toHaveLength(1);
    expect(await p.calls('Disconnect')).toHaveLength(0);
    await settle(page);
    await p.shot('main-connecting');

    await p.emit('state:changed', { state: 'running', error: '' });
    await expect.poll(() => status.innerText()).toBe("You're in the Orvel");
    await expect.poll(() => status.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(82, 190, 128)');
    await expect.poll(() => connect.evaluate((e) => getComputedStyle(e).borderTopColor)).toBe('rgb(82, 190, 128)');
    await settle(page);
    await p.shot('main-connected');
    await connect.click();
    await expect.poll(async () => (await p.calls('Disconnect')).length).toBe(1);

    await p.emit('state:changed', { state: 'unknown(7)', error: '' });
    await expect.poll(() => status.innerText()).toBe('');
    await expect.poll(() => status.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(85, 85, 85)');
    await p.context.close();
  });

  it('turbo label, extend button and turbo calls', async () => {
    const T = Date.UTC(2026, 0, 10, 12, 0, 0);
    const p = await openPage(browser, server.url, {
      fake: { status: { state: 'running', error: '' } },
      fixedTime: T,
    });
    const { page } = p;
    const turbo = page.locator('button.turbo');
    const extend = page.locator('.extend');
    await expect.poll(() => turbo.innerText()).toBe('5:00 - TURBO MODE');
    expect(await extend.count()).toBe(0);
    await turbo.click();
    await expect.poll(async () => (await p.calls('EnableFullTunnel')).length).toBe(1);

    const cases: Array<[number, string, boolean]> = [
      [61_500, '1:02 - TURBO MODE', true],
      [0, '0:00 - TURBO MODE', true],
      [3_600_000, '60:00 - TURBO MODE', false],
      [3_300_000, '55:00 - TURBO MODE', false],
      [3_299_000, '54:59 - TURBO MODE', true],
    ];
    for (const [left, label, shown] of cases) {
      await p.emit('turbo:changed', { active: true, endTime: T + left });
      await expect.poll(() => turbo.innerText()).toBe(label);
      await expect.poll(() => extend.count()).toBe(shown ? 1 : 0);
    }
    await expect.poll(() => turbo.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(244, 208, 63)');
    await expect
      .poll(() => page.locator('[data-pane="main"] .footer span.emblem').evaluate((e) => getComputedStyle(e).color))
      .toBe('rgb(244, 208, 63)');
    await settle(page);
    await p.shot('main-turbo');

    await extend.click();
    await expect.poll(async () => (await p.calls('ExtendFullTunnel')).length).toBe(1);
    await turbo.click();
    await expect.poll(async () => (await p.calls('DisableFullTunnel')).length).toBe(1);

    // Exactly 55:00 left: hidden, and the passing of time alone does not show it.
    await p.emit('turbo:changed', { active: true, endTime: T + 3_300_000 });
    await expect.poll(() => extend.count()).toBe(0);
    await page.clock.setFixedTime(T + 5_000);
    await expect.poll(() => turbo.innerText(), { timeout: 5000 }).toBe('54:55 - TURBO MODE');
    expect(await extend.count()).toBe(0);

    await p.emit('turbo:changed', { active: false, endTime: -62135596800000 });
    await expect.poll(() => turbo.innerText()).toBe('5:00 - TURBO MODE');
    await expect.poll(() => extend.count()).toBe(0);
    await p.context.close();
  });
});

describe('settings', () => {
  it('domains: add trimmed, duplicate, invalid, blank, delete by position', async () => {
    const p = await openPage(browser, server.url, { fake: { domains: ['a.test'] } });
    const { page } = p;
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    await page.locator('[data-row="domains"]').click();
    await waitForPane(page, 2);
    const items = page.locator('.item .domain');
    await expect.poll(() => items.allInnerTexts()).toEqual(['a.test']);

    const input = page.locator('[data-pane="sub"] input');
    await input.fill('  B.test  ');
    await input.press('Enter');
    await expect.poll(() => items.allInnerTexts()).toEqual(['a.test', 'b.test']);
    expect((await p.calls('AddCustomBypassDomain')).map((c) => c.args)).toEqual([['B.test']]);
    expect(await input.inputValue()).toBe('');

    await input.fill('a.test');
    await page.locator('.add').click();
    await expect.poll(() => page.locator('[data-pane="sub"] .error').innerText()).toBe('Domain already in list');
    await input.fill('nodot');
    await page.locator('.add').click();
    await expect.poll(() => page.locator('[data-pane="sub"] .error').innerText()).toBe('Invalid domain format');
    await p.shot('domains');

    await input.fill('   ');
    await page.locator('.add').click();
    await page.waitForTimeout(100);
    expect(await p.calls('AddCustomBypassDomain')).toHaveLength(3);

    await page.locator('.item .remove').first().click();
    await expect.poll(() => items.allInnerTexts()).toEqual(['b.test']);
    expect((await p.calls('RemoveCustomBypassDomain')).map((c) => c.args)).toEqual([[0]]);
    expect(await page.locator('.item .remove').first().getAttribute('aria-label')).toBe('Remove');

    // The error line goes 3 s after it was set.
    await expect
      .poll(() => page.locator('[data-pane="sub"] .error').innerText(), { timeout: 5000 })
      .toBe('');

    await page.locator('[data-pane="sub"] .back').click();
    await waitForPane(page, 1);
    await page.locator('[data-pane="settings"] .back').click();
    await waitForPane(page, 0);
    await p.context.close();
  });

  it('DNS: save, invalid, reset', async () => {
    const p = await openPage(browser, server.url, { fake: {} });
    const { page } = p;
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    const row = page.locator('[data-row="dns"] .value');
    await expect.poll(() => row.innerText()).toBe('System default');
    await expect.poll(() => page.locator('.version').innerText()).toBe('v0.2.2');
    await p.shot('settings');

    await page.locator('[data-row="dns"]').click();
    await waitForPane(page, 2);
    const input = page.locator('[data-pane="sub"] input');
    expect(await page.locator('.reset').count()).toBe(0);
    await input.fill('1.1.1');
    await page.locator('.save').click();
    await expect.poll(() => page.locator('[data-pane="sub"] .error').innerText()).toBe('Invalid IP address');
    await p.shot('dns-error');
    await input.fill(' 1.1.1.1 ');
    await input.press('Enter');
    await waitForPane(page, 1);
    expect((await p.calls('SetCustomDNS')).map((c) => c.args)).toEqual([['1.1.1'], ['1.1.1.1']]);
    await expect.poll(() => row.innerText()).toBe('1.1.1.1');

    await page.locator('[data-row="dns"]').click();
    await waitForPane(page, 2);
    await expect.poll(() => input.inputValue()).toBe('1.1.1.1');
    await page.locator('.reset').waitFor();
    await p.shot('dns');
    await page.locator('.reset').click();
    await waitForPane(page, 1);
    expect(await p.calls('ResetCustomDNS')).toHaveLength(1);
    await expect.poll(() => row.innerText()).toBe('System default');
    // Leaving "dns" creates the domains screen anew.
    expect((await p.calls('GetCustomBypassDomains')).length).toBe(3);
    await p.context.close();
  });

  it('export messages, their 5 s timer and the cancelled dialog', async () => {
    const p = await openPage(browser, server.url, {
      fake: {
        hold: ['ExportLogs'],
        exportAnswers: [
          { success: true, filePath: '/x.zip' },
          { success: false, error: 'logexport: no log files found in /var/log/orvel' },
          { success: false },
        ],
      },
    });
    const { page } = p;
    await page.clock.install();
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    const msg = page.locator('[data-message="export"]');

    await page.locator('[data-row="export"]').click();
    await expect.poll(() => msg.innerText()).toBe('Exporting...');
    await page.clock.runFor(6000); // no timer while the dialog is open
    expect(await msg.innerText()).toBe('Exporting...');
    await p.release('ExportLogs');
    await expect.poll(() => msg.innerText()).toBe('Logs saved');
    await page.clock.runFor(4000);

    await page.locator('[data-row="export"]').click();
    await p.release('ExportLogs');
    await expect.poll(() => msg.innerText()).toBe('logexport: no log files found in /var/log/orvel');
    await p.shot('settings-export');
    await page.clock.runFor(4000); // 8 s after the first message, 4 s after the second
    expect(await msg.innerText()).toBe('logexport: no log files found in /var/log/orvel');
    await page.clock.runFor(1100);
    await expect.poll(() => msg.count()).toBe(0);

    await page.locator('[data-row="export"]').click();
    await expect.poll(() => msg.innerText()).toBe('Exporting...');
    await p.release('ExportLogs');
    await expect.poll(() => msg.count()).toBe(0);
    await p.context.close();
  });

  it('clear messages', async () => {
    const p = await openPage(browser, server.url, {
      fake: {
        clearAnswers: [
          { success: true, count: 3 },
          { success: false, error: 'failed to read log directory' },
          { success: false },
        ],
      },
    });
    const { page } = p;
    await page.clock.install();
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    const msg = page.locator('[data-message="clear"]');
    for (const text of ['Logs cleared', 'failed to read log directory', 'Clear failed']) {
      await page.locator('[data-row="clear"]').click();
      await expect.poll(() => msg.innerText()).toBe(text);
    }
    await page.clock.runFor(5100);
    await expect.poll(() => msg.count()).toBe(0);
    await p.context.close();
  });

  it('outside links go through OpenURL', async () => {
    const p = await openPage(browser, server.url, { fake: {} });
    const { page } = p;
    await page.locator('.footer a').first().click();
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    await page.locator('[data-row="support"]').click();
    await page.locator('.about a').nth(1).click();
    await expect.poll(async () => (await p.calls('OpenURL')).length).toBe(3);
    const urls = (await p.calls('OpenURL')).map((c) => String(c.args[0]));
    expect(urls.every((u) => u.startsWith('https://'))).toBe(true);
    expect(p.context.pages()).toHaveLength(1);
    await p.context.close();
  });
});

describe('Russian', () => {
  it('shows the Russian texts for ru-RU', async () => {
    const p = await openPage(browser, server.url, { fake: { hasSeenWelcome: false }, locale: 'ru-RU' });
    const { page } = p;
    await expect.poll(() => page.locator('.continue').innerText()).toBe('Войти в орвел');
    expect(await page.locator('.section-title').innerText()).toBe('Наш VPN можно держать\nвключенным!');
    await settle(page);
    await p.shot('ru-welcome');
    await page.locator('.continue').click();
    await page.locator('.strip').waitFor();
    await expect.poll(() => page.locator('.status').innerText()).toBe('Не подключено');
    expect(await page.locator('button.turbo').innerText()).toBe('5:00 - ТУРБО РЕЖИМ');
    expect(await page.locator('.subtitle').innerText()).toBe('Весь трафик идёт через VPN');
    expect(await page.locator('.settings').getAttribute('aria-label')).toBe('Настройки');
    await settle(page);
    await p.shot('ru-main');
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    expect(await page.locator('[data-pane="settings"] h1').innerText()).toBe('НАСТРОЙКИ');
    expect(await page.locator('[data-row="dns"] .value').innerText()).toBe('Системный');
    await p.shot('ru-settings');
    await page.locator('[data-row="domains"]').click();
    await waitForPane(page, 2);
    expect(await page.locator('.empty').innerText()).toBe('Добавьте домены для работы через VPN');
    expect(await page.locator('.add').innerText()).toBe('ДОБАВИТЬ');
    await p.shot('ru-domains');
    await p.context.close();
  });
});

describe('outside the shell', () => {
  it('runs with the fallbacks', async () => {
    const p = await openPage(browser, server.url, { fake: null });
    const { page } = p;
    await page.locator('.strip').waitFor();
    expect(await page.locator('.status').innerText()).toBe('Not Connected');
    await page.locator('.connect').click();
    await page.locator('.settings').click();
    await waitForPane(page, 1);
    expect(await page.locator('.version').innerText()).toBe('');
    expect(await page.locator('[data-row="dns"] .value').innerText()).toBe('System default');
    await page.locator('[data-row="export"]').click();
    await expect.poll(() => page.locator('[data-message="export"]').innerText()).toBe('App not available');
    await page.locator('.about a').first().click();
    // A new browser window asks for the page (the test routes it nowhere).
    await expect.poll(() => p.traffic.other.some((u) => u.includes('/privacy'))).toBe(true);
    expect(page.url()).toBe(server.url);
    expect(p.errors).toEqual([]);
    await p.context.close();
  });
});
