// The settings screen's bypass-strategy card: the strategy in use and the probe's progress as the
// status events bring them, the "find a working strategy" button and the automatic-search switch.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { launchBrowser, openPage, serveDist, settle, waitForPane, type OpenPage } from './harness';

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

const strategyStatus = (probe: string, title: string, tried = 0, total = 0) => ({
  state: 'running',
  error: '',
  strategy: { title, probe, tried, total },
});

async function openSettings(p: OpenPage) {
  await p.page.locator('.settings').click();
  await waitForPane(p.page, 1);
}

describe('bypass strategy card', () => {
  it('shows the strategy and the probe as they change, and runs a probe from the button', async () => {
    const p = await openPage(browser, server.url, {
      fake: { status: strategyStatus('remembered', 'Default Universal'), hold: ['ProbeStrategies'] },
    });
    const { page } = p;
    await openSettings(p);
    const title = page.locator('[data-strategy="title"]');
    const progress = page.locator('[data-strategy="progress"]');
    const find = page.locator('[data-row="probe"]');
    await expect.poll(() => title.innerText()).toBe('Default Universal');
    expect(await progress.innerText()).toBe('Remembered for this network');
    expect(await find.innerText()).toBe('Find a working strategy');
    expect(await find.isDisabled()).toBe(false);
    await settle(page);
    await p.shot('settings-strategy');

    // Disabled from the click until App answers; a second click asks nothing more.
    await find.click();
    await expect.poll(() => find.isDisabled()).toBe(true);
    await find.dispatchEvent('click');
    expect(await p.calls('ProbeStrategies')).toHaveLength(1);
    await p.release('ProbeStrategies');
    await expect.poll(() => find.isDisabled()).toBe(false);

    // Progress arrives with the status; the button stays off while the probe runs.
    await p.emit('state:changed', strategyStatus('running', 'Default Universal', 1, 3));
    await expect.poll(() => progress.innerText()).toBe('Testing 2 of 3…');
    expect(await find.isDisabled()).toBe(true);
    await expect.poll(() => progress.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(0, 153, 255)');
    // The bar under the row: one of three candidates done.
    await expect
      .poll(() =>
        page
          .locator('.strategy .fill')
          .evaluate((e) => Math.round((100 * e.getBoundingClientRect().width) / e.parentElement!.getBoundingClientRect().width)),
      )
      .toBe(33);
    await settle(page);
    await p.shot('settings-strategy-testing');

    await p.emit('state:changed', strategyStatus('found', 'Fallback', 2, 3));
    await expect.poll(() => progress.innerText()).toBe('Found a working strategy');
    expect(await title.innerText()).toBe('Fallback');
    expect(await page.locator('.strategy .fill').count()).toBe(0);
    await expect.poll(() => find.isDisabled()).toBe(false);

    await p.emit('state:changed', strategyStatus('none_passed', 'Default Universal', 3, 3));
    await expect.poll(() => progress.innerText()).toBe('None of the strategies got through');
    await expect.poll(() => progress.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 151, 151)');
    await settle(page);
    await p.shot('settings-strategy-none');

    // Disconnected: no strategy in use.
    await p.emit('state:changed', { state: 'idle', error: '', strategy: { title: '', probe: 'none', tried: 0, total: 0 } });
    await expect.poll(() => title.innerText()).toBe('Not running');
    expect(await progress.innerText()).toBe('');
    expect(p.errors).toEqual([]);
    await p.context.close();
  });

  it('shows why a probe was refused, in the message line for 5 s', async () => {
    const p = await openPage(browser, server.url, {
      fake: {
        status: strategyStatus('none', 'Default Universal'),
        probeAnswers: [
          { success: false, error: 'busy' },
          { success: false, error: 'byedpi: no probe targets' },
          { success: false },
        ],
      },
    });
    const { page } = p;
    await page.clock.install();
    await openSettings(p);
    const msg = page.locator('[data-message="strategy"]');
    for (const text of ['A search is already running', 'byedpi: no probe targets', 'The search could not start']) {
      await page.locator('[data-row="probe"]').click();
      await expect.poll(() => msg.innerText()).toBe(text);
    }
    await page.clock.runFor(5100);
    await expect.poll(() => msg.count()).toBe(0);
    await p.context.close();
  });

  it('the switch stores the automatic search and turns the button off with it', async () => {
    const p = await openPage(browser, server.url, { fake: { probing: false, status: strategyStatus('off', 'Default Universal') } });
    const { page } = p;
    await openSettings(p);
    const sw = page.locator('[data-row="probing"] input');
    const find = page.locator('[data-row="probe"]');
    expect(await page.locator('[data-row="probing"]').innerText()).toBe('Search automatically');
    await expect.poll(() => sw.isChecked()).toBe(false);
    expect(await find.isDisabled()).toBe(true);
    expect(await page.locator('[data-strategy="progress"]').innerText()).toBe('Automatic search is off');

    // A click on the row's text works the switch too.
    await page.locator('[data-row="probing"] .label').click();
    await expect.poll(() => sw.isChecked()).toBe(true);
    expect((await p.calls('SetStrategyProbing')).map((c) => c.args)).toEqual([[true]]);
    expect(await page.evaluate(() => (window as any).__fake.state.probing)).toBe(true);
    await expect.poll(() => find.isDisabled()).toBe(false);
    // The service still says "off": with the switch on, that means it has nothing to test against.
    await expect.poll(() => page.locator('[data-strategy="progress"]').innerText()).toBe('No hosts to test against');

    await sw.click();
    await expect.poll(() => sw.isChecked()).toBe(false);
    expect((await p.calls('SetStrategyProbing')).map((c) => c.args)).toEqual([[true], [false]]);
    await p.context.close();
  });

  it('a switch App could not store goes back, with a message', async () => {
    const p = await openPage(browser, server.url, { fake: { probingSaveFails: true } });
    const { page } = p;
    await openSettings(p);
    const sw = page.locator('[data-row="probing"] input');
    await expect.poll(() => sw.isChecked()).toBe(true);
    await sw.click();
    await expect.poll(() => page.locator('[data-message="strategy"]').innerText()).toBe('Could not save the setting');
    expect(await sw.isChecked()).toBe(true);
    await p.context.close();
  });

  // The title comes from a remote strategy list: it is text, never markup.
  it('SecurityTest: a hostile strategy title is shown as text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">' + 'x'.repeat(200);
    const p = await openPage(browser, server.url, { fake: { status: strategyStatus('found', hostile) } });
    const { page } = p;
    await openSettings(p);
    const title = page.locator('[data-strategy="title"]');
    await expect.poll(() => title.textContent()).toBe(hostile.slice(0, 80));
    expect(await page.locator('[data-section="strategy"] img').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    // Cut with an ellipsis inside the row, not wider than the window.
    const box = await title.boundingBox();
    expect(box!.x + box!.width).toBeLessThanOrEqual(420);
    await p.context.close();
  });

  it('in Russian', async () => {
    const p = await openPage(browser, server.url, {
      fake: { status: strategyStatus('running', 'Default Universal', 0, 2) },
      locale: 'ru-RU',
    });
    const { page } = p;
    await openSettings(p);
    await expect.poll(() => page.locator('[data-strategy="progress"]').innerText()).toBe('Проверка 1 из 2…');
    expect(await page.locator('[data-section="strategy"] .label').first().innerText()).toBe('Стратегия обхода');
    expect(await page.locator('[data-row="probe"]').innerText()).toBe('Найти рабочую стратегию');
    expect(await page.locator('[data-row="probing"]').innerText()).toBe('Подбирать автоматически');
    await settle(page);
    await p.shot('ru-settings-strategy');
    await p.context.close();
  });
});
