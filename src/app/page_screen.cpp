// The page's screen, kept for the page that the next showing of the window loads.
#include <array>
#include <string_view>

#include "app/app.h"

namespace orvel::app {

namespace {

constexpr std::array<std::string_view, 5> kScreens = {"main", "welcome", "settings", "domains",
                                                       "dns"};

}  // namespace

std::string App::GetPageScreen() const {
  std::lock_guard lock(page_mu_);
  return page_screen_;
}

nlohmann::json App::SetPageScreen(const std::string& screen) {
  bool known = false;
  for (std::string_view s : kScreens) known = known || s == screen;
  if (!known) return nlohmann::json{{"success", false}};
  std::lock_guard lock(page_mu_);
  page_screen_ = screen;
  return nlohmann::json{{"success", true}};
}

}  // namespace orvel::app
