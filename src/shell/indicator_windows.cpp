// The notification-area icon on Windows. Not part of this build yet: the tray's logic runs, but
// no icon is shown.
#include "shell/desktop_shell.h"

namespace orvel::shell {
namespace {

class NoIndicator final : public PlatformIndicator {
 public:
  void Start(std::function<void()>) override {}
  void SetIcon(bool) override {}
  void SetTooltip(const std::string&) override {}
  ItemId AddItem(const std::string&, const std::string&, std::function<void()>) override {
    return next_id_++;
  }
  void AddSeparator() override {}
  void SetItemTitle(ItemId, const std::string&) override {}
  void SetItemEnabled(ItemId, bool) override {}
  void SetClickHandlers(std::function<void()>, std::function<void()>) override {}
  void Quit() override {}

 private:
  ItemId next_id_ = 1;
};

}  // namespace

std::shared_ptr<PlatformIndicator> NewPlatformIndicator(logger::LoggerPtr /*logger*/) {
  return std::make_shared<NoIndicator>();
}

}  // namespace orvel::shell
