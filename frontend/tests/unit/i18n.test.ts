import { describe, expect, it } from 'vitest';
import { dictionaries, en, makeTranslator, pickLanguage, ru } from '../../src/lib/i18n';

describe('language choice', () => {
  it.each([
    ['ru-RU', 'ru'],
    ['ru', 'ru'],
    ['en-US', 'en'],
    ['uk', 'en'],
    ['', 'en'],
    [undefined, 'en'],
    ['pt-BR', 'en'],
  ])('tag %j selects %s', (tag, want) => {
    expect(pickLanguage(tag)).toBe(want);
  });
});

describe('catalogue', () => {
  it('has the same keys in both dictionaries', () => {
    expect(Object.keys(ru).sort()).toEqual(Object.keys(en).sort());
  });

  it.each([
    ['en', 'status.connected', "You're in the Orvel"],
    ['ru', 'status.connected', 'Вы в Dirada'],
    ['en', 'turbo.subtitle', 'Turbo — all traffic through VPN'],
    ['ru', 'turbo.mode', 'ТУРБО РЕЖИМ'],
    ['en', 'welcome.section1_title', 'Keep VPN on\nall the time!'],
    ['ru', 'welcome.section1_title', 'Наш VPN можно держать\nвключенным!'],
    ['ru', 'welcome.title', 'Welcome to Orvel'],
    ['en', 'dns.reset', 'RESET TO DEFAULT'],
    ['ru', 'dns.reset', 'СБРОСИТЬ'],
    ['en', 'footer.disclaimer', 'By connecting, you confirm that you acknowledge and accept our'],
    ['ru', 'update.description', 'Доступна новая версия OrvelVPN. Обновите для продолжения.'],
    ['en', 'settings.version', ''],
    ['ru', 'settings.version', ''],
  ] as const)('%s %s', (lang, key, text) => {
    expect(makeTranslator(dictionaries[lang])(key)).toBe(text);
  });

  it('returns the key of a missing text', () => {
    const t = makeTranslator(en);
    expect(t('no.such.key')).toBe('no.such.key');
    expect(t('toString')).toBe('toString');
  });

  it('replaces the first occurrence of each placeholder', () => {
    const t = makeTranslator({ greet: 'Hi {name}, {name}! {count} new, {missing}' });
    expect(t('greet', { name: 'Ann', count: 3 })).toBe('Hi Ann, {name}! 3 new, {missing}');
    expect(t('greet', { name: '$& $1' })).toBe('Hi $& $1, {name}! {count} new, {missing}');
  });
});
