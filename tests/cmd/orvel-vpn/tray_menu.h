// The program's tray icon as a panel sees it: the StatusNotifierItem and its menu (dbusmenu) on
// the session bus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

struct MenuItem {
  int id = 0;
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator = false;
};

class TrayMenu {
 public:
  // Connects to the bus at `address`; nullptr with `error` set when that fails.
  static std::unique_ptr<TrayMenu> Connect(const std::string& address, std::string* error);
  ~TrayMenu();

  // The unique bus name that owns `well_known` (the program's application id), if any.
  std::optional<std::string> Owner(const std::string& well_known);

  // A text property of the item of `owner` (e.g. "IconName", "Title").
  std::optional<std::string> ItemProperty(const std::string& owner, const std::string& name);

  // The menu's top-level entries, in order; empty when it cannot be read.
  std::vector<MenuItem> Items(const std::string& owner);

  // Activates the entry labelled `label`, as a click in the panel's menu does.
  bool Click(const std::string& owner, const std::string& label);

 private:
  explicit TrayMenu(void* connection) : connection_(connection) {}
  void* connection_;
};

}  // namespace orvel::test
