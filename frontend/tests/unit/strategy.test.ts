import { describe, expect, it } from 'vitest';
import { toStatusRecord, toStrategyRecord, type StrategyRecord } from '../../src/lib/api';
import { canProbe, probeErrorText, strategyView } from '../../src/lib/strategy';
import { en, makeTranslator, ru } from '../../src/lib/i18n';

const t = makeTranslator(en);
const tRu = makeTranslator(ru);

const rec = (over: Partial<StrategyRecord>): StrategyRecord => ({
  title: 'Fallback',
  probe: 'none',
  tried: 0,
  total: 0,
  ...over,
});

describe('strategy record from the status map', () => {
  // The status comes from App, which passes on what the service sent; anything odd reads as
  // "nothing known" rather than breaking the screen.
  it.each([
    ['a whole record', { title: 'Fallback', probe: 'running', tried: 1, total: 4 }, rec({ probe: 'running', tried: 1, total: 4 })],
    ['missing', undefined, rec({ title: '' })],
    ['not an object', 'running', rec({ title: '' })],
    ['an array', ['running'], rec({ title: '' })],
    ['unknown probe state', { title: 'X', probe: 'unknown(9)' }, rec({ title: 'X' })],
    ['inherited name as probe', { title: 'X', probe: 'constructor' }, rec({ title: 'X' })],
    ['title of the wrong type', { title: 7, probe: 'found' }, rec({ title: '', probe: 'found' })],
    ['negative and fractional counts', { probe: 'running', tried: -1, total: 2.5 }, rec({ title: '', probe: 'running' })],
    ['counts as texts', { probe: 'running', tried: '1', total: '3' }, rec({ title: '', probe: 'running' })],
    ['tried beyond total', { probe: 'found', tried: 9, total: 3 }, rec({ title: '', probe: 'found', tried: 3, total: 3 })],
    ['absurd total', { probe: 'running', tried: 1, total: 1e9 }, rec({ title: '', probe: 'running' })],
  ])('%s', (_name, input, want) => {
    expect(toStrategyRecord(input)).toEqual(want);
  });

  it('cuts a very long title by characters, not code units', () => {
    const long = '🙂'.repeat(100);
    const title = toStrategyRecord({ title: long }).title;
    expect(Array.from(title)).toHaveLength(80);
    expect(title).toBe('🙂'.repeat(80));
  });

  it('the status map carries it beside state and error', () => {
    expect(
      toStatusRecord({ state: 'running', error: '', strategy: { title: 'A', probe: 'found', tried: 2, total: 2 } }),
    ).toEqual({ state: 'running', error: '', strategy: rec({ title: 'A', probe: 'found', tried: 2, total: 2 }) });
    // An older App without the member.
    expect(toStatusRecord({ state: 'idle', error: '' }).strategy).toEqual(rec({ title: '' }));
  });
});

describe('strategy card texts', () => {
  it.each([
    [rec({ probe: 'running', tried: 1, total: 5 }), 'Testing 2 of 5…', 'blue', 0.2],
    [rec({ probe: 'running', tried: 0, total: 5 }), 'Testing 1 of 5…', 'blue', 0],
    // The last candidate finished but the probe has not reported its end yet.
    [rec({ probe: 'running', tried: 5, total: 5 }), 'Testing 5 of 5…', 'blue', 1],
    [rec({ probe: 'running', tried: 0, total: 0 }), 'Testing strategies…', 'blue', 0],
    [rec({ probe: 'found', tried: 2, total: 5 }), 'Found a working strategy', 'green', null],
    [rec({ probe: 'remembered' }), 'Remembered for this network', 'green', null],
    [rec({ probe: 'none_passed', tried: 5, total: 5 }), 'None of the strategies got through', 'red', null],
    [rec({ probe: 'none' }), '', 'muted', null],
  ] as const)('%j', (r, progress, tone, done) => {
    const view = strategyView(r, t);
    expect(view.progress).toBe(progress);
    expect(view.tone).toBe(tone);
    expect(view.done).toBe(done);
    expect(view.title).toBe('Fallback');
  });

  it('says why the service does not search when the switch is on', () => {
    expect(strategyView(rec({ probe: 'off' }), t, true).progress).toBe('No hosts to test against');
    expect(strategyView(rec({ probe: 'off' }), t, false).progress).toBe('Automatic search is off');
    expect(strategyView(rec({ probe: 'off' }), tRu, true).progress).toBe('Нет адресов для проверки');
  });

  it('names no strategy while the proxy is not running', () => {
    expect(strategyView(rec({ title: '' }), t).title).toBe('Not running');
    expect(strategyView(rec({ title: '' }), tRu).title).toBe('Не запущена');
  });

  it('speaks Russian', () => {
    expect(strategyView(rec({ probe: 'running', tried: 1, total: 3 }), tRu).progress).toBe('Проверка 2 из 3…');
    expect(strategyView(rec({ probe: 'none_passed' }), tRu).progress).toBe('Ни одна из стратегий не прошла');
  });
});

describe('find button', () => {
  it.each([
    ['idle, probing on', rec({}), true, false, true],
    ['a probe runs', rec({ probe: 'running' }), true, false, false],
    ['the call is under way', rec({}), true, true, false],
    ['probing switched off', rec({ probe: 'off' }), false, false, false],
    ['after none passed', rec({ probe: 'none_passed' }), true, false, true],
  ])('%s', (_name, r, on, asking, allowed) => {
    expect(canProbe(r, on, asking)).toBe(allowed);
  });

  it.each([
    ['off', 'Turn on the automatic search first'],
    ['busy', 'A search is already running'],
    ['not_available', 'Service not available'],
    ['App not available', 'Service not available'],
    [undefined, 'The search could not start'],
    ['', 'The search could not start'],
    ['probing is off', 'probing is off'],
    ['toString', 'toString'],
  ])('refusal %j reads %j', (error, text) => {
    expect(probeErrorText(error, t)).toBe(text);
  });
});
