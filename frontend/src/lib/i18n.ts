// Text catalogue of the page: two dictionaries keyed by dotted identifiers.
// The dictionary is chosen once, from the web view's language tag.

export type Lang = 'ru' | 'en';
export type Dictionary = Readonly<Record<string, string>>;

export const ru: Dictionary = {
  'status.not_connected': 'Не подключено',
  'status.connecting': 'Подключение...',
  'status.connected': 'Вы в Dirada',
  'status.disconnecting': 'Отключение...',
  'status.connection_failed': 'Ошибка подключения',
  'turbo.mode': 'ТУРБО РЕЖИМ',
  'turbo.subtitle': 'Весь трафик идёт через VPN',
  'welcome.title': 'Welcome to Orvel',
  'welcome.section1_title': 'Наш VPN можно держать\nвключенным!',
  'welcome.section1_subtitle': 'Orvel срабатывает там, где нужен — обычный трафик идёт напрямую.',
  'welcome.continue': 'Войти в орвел',
  'welcome.error.unexpected': 'Непредвиденная ошибка',
  'settings.title': 'НАСТРОЙКИ',
  'settings.custom_domains': 'Добавить сайт в VPN',
  'settings.dns_server': 'DNS сервер',
  'settings.something_wrong': 'Что-то не работает?',
  'settings.export_logs': 'Экспорт логов',
  'settings.exporting': 'Экспорт...',
  'settings.saved_to_downloads': 'Логи сохранены',
  'settings.clear_logs': 'Очистить логи',
  'settings.clearing_logs': 'Очистка...',
  'settings.logs_cleared': 'Логи очищены',
  'settings.clear_failed': 'Ошибка очистки',
  'settings.version': '',
  'settings.privacy_policy': 'Политика конфиденциальности',
  'settings.terms_of_use': 'Условия использования',
  'strategy.title': 'Стратегия обхода',
  'strategy.not_running': 'Не запущена',
  'strategy.testing': 'Проверка {n} из {total}…',
  'strategy.testing_any': 'Проверка стратегий…',
  'strategy.found': 'Найдена рабочая стратегия',
  'strategy.remembered': 'Запомнена для этой сети',
  'strategy.none_passed': 'Ни одна из стратегий не прошла',
  'strategy.off': 'Автоподбор выключен',
  'strategy.no_targets': 'Нет адресов для проверки',
  'strategy.find': 'Найти рабочую стратегию',
  'strategy.auto': 'Подбирать автоматически',
  'strategy.error.off': 'Сначала включите автоподбор',
  'strategy.error.busy': 'Проверка уже идёт',
  'strategy.error.unavailable': 'Служба недоступна',
  'strategy.error.failed': 'Не удалось начать проверку',
  'strategy.error.save': 'Не удалось сохранить настройку',
  'domains.title': 'ДОБАВИТЬ В VPN',
  'domains.placeholder': 'Введите домен...',
  'domains.add': 'ДОБАВИТЬ',
  'domains.empty': 'Добавьте домены для работы через VPN',
  'domains.error.invalid': 'Неверный формат домена',
  'domains.error.duplicate': 'Домен уже в списке',
  'dns.title': 'DNS СЕРВЕР',
  'dns.placeholder': 'Введите IP адрес...',
  'dns.save': 'СОХРАНИТЬ',
  'dns.reset': 'СБРОСИТЬ',
  'dns.system_default': 'Системный',
  'dns.error.invalid': 'Неверный IP адрес',
  'footer.disclaimer': 'Подключаясь, вы подтверждаете согласие с',
  'footer.privacy_policy': 'Политикой конфиденциальности',
  'footer.and': 'и',
  'footer.terms_of_use': 'Условиями использования',
  'aria.settings': 'Настройки',
  'aria.back': 'Назад',
  'update.title': 'Требуется обновление',
  'update.description': 'Доступна новая версия OrvelVPN. Обновите для продолжения.',
  'update.button': 'Скачать обновление',
};

export const en: Dictionary = {
  'status.not_connected': 'Not Connected',
  'status.connecting': 'Connecting...',
  'status.connected': "You're in the Orvel",
  'status.disconnecting': 'Disconnecting...',
  'status.connection_failed': 'Connection Failed',
  'turbo.mode': 'TURBO MODE',
  'turbo.subtitle': 'Turbo — all traffic through VPN',
  'welcome.title': 'Welcome to Orvel',
  'welcome.section1_title': 'Keep VPN on\nall the time!',
  'welcome.section1_subtitle':
    'Orvel only kicks in where needed — your regular traffic stays untouched.',
  'welcome.continue': 'Enter the Orvel',
  'welcome.error.unexpected': 'Unexpected error',
  'settings.title': 'SETTINGS',
  'settings.custom_domains': 'Add website to VPN',
  'settings.dns_server': 'DNS Server',
  'settings.something_wrong': 'Something went wrong?',
  'settings.export_logs': 'Export logs',
  'settings.exporting': 'Exporting...',
  'settings.saved_to_downloads': 'Logs saved',
  'settings.clear_logs': 'Clear logs',
  'settings.clearing_logs': 'Clearing...',
  'settings.logs_cleared': 'Logs cleared',
  'settings.clear_failed': 'Clear failed',
  'settings.version': '',
  'settings.privacy_policy': 'Privacy Policy',
  'settings.terms_of_use': 'Terms of Use',
  'strategy.title': 'Bypass strategy',
  'strategy.not_running': 'Not running',
  'strategy.testing': 'Testing {n} of {total}…',
  'strategy.testing_any': 'Testing strategies…',
  'strategy.found': 'Found a working strategy',
  'strategy.remembered': 'Remembered for this network',
  'strategy.none_passed': 'None of the strategies got through',
  'strategy.off': 'Automatic search is off',
  'strategy.no_targets': 'No hosts to test against',
  'strategy.find': 'Find a working strategy',
  'strategy.auto': 'Search automatically',
  'strategy.error.off': 'Turn on the automatic search first',
  'strategy.error.busy': 'A search is already running',
  'strategy.error.unavailable': 'Service not available',
  'strategy.error.failed': 'The search could not start',
  'strategy.error.save': 'Could not save the setting',
  'domains.title': 'ADD TO VPN',
  'domains.placeholder': 'Enter domain...',
  'domains.add': 'ADD',
  'domains.empty': 'Add domains to pass through proxy',
  'domains.error.invalid': 'Invalid domain format',
  'domains.error.duplicate': 'Domain already in list',
  'dns.title': 'DNS SERVER',
  'dns.placeholder': 'Enter IP address...',
  'dns.save': 'SAVE',
  'dns.reset': 'RESET TO DEFAULT',
  'dns.system_default': 'System default',
  'dns.error.invalid': 'Invalid IP address',
  'footer.disclaimer': 'By connecting, you confirm that you acknowledge and accept our',
  'footer.privacy_policy': 'Privacy Policy',
  'footer.and': 'and',
  'footer.terms_of_use': 'Terms of Use',
  'aria.settings': 'Settings',
  'aria.back': 'Back',
  'update.title': 'Update Required',
  'update.description': 'A newer version of OrvelVPN is available. Please update to continue.',
  'update.button': 'Download Update',
};

export const dictionaries: Readonly<Record<Lang, Dictionary>> = { ru, en };

/** Russian for any tag that begins with "ru" (ru, ru-RU, ru-UA ...), else English. */
export function pickLanguage(tag: string | null | undefined): Lang {
  return typeof tag === 'string' && tag.startsWith('ru') ? 'ru' : 'en';
}

export type Translate = (key: string, args?: Readonly<Record<string, unknown>>) => string;

/**
 * Lookup in one dictionary. A missing key yields the key itself. With
 * arguments, the first occurrence of each "{name}" is replaced by the
 * argument's text.
 */
export function makeTranslator(dict: Dictionary): Translate {
  return (key, args) => {
    let text = Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : key;
    if (args) {
      for (const [name, value] of Object.entries(args)) {
        // A function replacer keeps "$" sequences in the value literal.
        text = text.replace(`{${name}}`, () => String(value));
      }
    }
    return text;
  };
}

function webViewLanguageTag(): string {
  return typeof navigator !== 'undefined' && typeof navigator.language === 'string'
    ? navigator.language
    : '';
}

/** The page's language, fixed at load. */
export const lang: Lang = pickLanguage(webViewLanguageTag());

/** Lookup in the page's dictionary. */
export const t: Translate = makeTranslator(dictionaries[lang]);
