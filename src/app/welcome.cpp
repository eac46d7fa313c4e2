// App: first-run welcome and outside pages.
#include <cctype>

#include "app/app.h"
#include "base/quote.h"
#include "config/keys.h"

namespace orvel::app {

namespace {


// Whether `url` is an http or https address (scheme in any case) without spaces or control
// characters that a system opener might split on.
bool IsWebAddress(std::string_view url) {
  // `unsigned char` keeps bytes from 0x80 up positive, so UTF-8 text in an address passes while
  // space, tab and line breaks are refused.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  auto has_scheme = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    }
    return true;
  };
  return has_scheme("http://") || has_scheme("https://");
}

}  // namespace

bool App::HasSeenWelcome() {
  if (!config_store_) {
    logger_->Warn("HasSeenWelcome — config store nil, showing welcome");
    return false;
  }
  // Only the presence of the entry counts, not its value.
  const bool seen = config_store_->Exists(config::keys::kHasSeenWelcome);
  logger_->Info(seen ? "HasSeenWelcome — true, skipping welcome screen"
                     : "HasSeenWelcome — false, showing welcome screen");
  return seen;
}

nlohmann::json App::CompleteWelcome() {
  if (!config_store_) {
    return nlohmann::json{
        {"success", false}, {"error", "config store not available"}, {"errorType", "unexpected"}};
  }
  // A failed write is logged but still answers success, so the user gets past the welcome screen;
  // with no entry stored, it shows again next time.
  if (auto written = config_store_->Write(config::keys::kHasSeenWelcome, "1"); !written) {
    logger_->Errorf("CompleteWelcome persist error: {}", written.error().message());
  }
  logger_->Info("CompleteWelcome — success, welcome screen completed");
  return nlohmann::json{{"success", true}};
}

void App::OpenURL(const std::string& url) {
  // Without a shell there is nothing to open the address with, and the request is dropped.
  Shell* shell = CurrentShell();
  if (shell == nullptr) return;
  if (!IsWebAddress(url)) {
    logger_->Warnf("OpenURL: ignoring {}: only http and https addresses are opened", Quote(url));
    return;
  }
  (void)shell->OpenURL(url);
}

}  // namespace orvel::app
