// The tray icon on Linux: an application indicator (StatusNotifierItem) with its menu, through
// libayatana-appindicator. It lives on the GTK main thread of the window's shell; calls from other
// threads are queued there. App indicators report no clicks on the icon itself: every click opens
// the menu, whose "Show" item brings the window back.
#include <libayatana-appindicator/app-indicator.h>

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "base/file.h"
#include "orvel_shell_embedded.h"
#include "shell/desktop_shell.h"
#include "shell/ui_thread_linux.h"

namespace orvel::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIndicatorId = "orvel-vpn";
constexpr const char* kIconName = "orvel-vpn-tray";
constexpr const char* kConnectedIconName = "orvel-vpn-tray-connected";

class AppIndicatorImpl final : public PlatformIndicator,
                               public std::enable_shared_from_this<AppIndicatorImpl> {
 public:
  explicit AppIndicatorImpl(logger::LoggerPtr logger) : logger_(std::move(logger)) {}

  ~AppIndicatorImpl() override {
    // Normally gone through Quit; the last reference may be dropped on the UI thread only.
    if (indicator_ != nullptr) Teardown();
  }

  void Start(std::function<void()> on_ready) override {
    OnUi([on_ready = std::move(on_ready)](AppIndicatorImpl& self) {
      if (self.quit_) return;
      self.Create();
      if (on_ready) on_ready();
    });
  }

  void SetIcon(bool connected) override {
    OnUi([connected](AppIndicatorImpl& self) {
      if (self.indicator_ == nullptr) return;
      app_indicator_set_icon_full(self.indicator_, connected ? kConnectedIconName : kIconName,
                                  connected ? "Orvel VPN (connected)" : "Orvel VPN");
    });
  }

  void SetTooltip(const std::string& text) override {
    OnUi([text](AppIndicatorImpl& self) {
      if (self.indicator_ != nullptr) app_indicator_set_title(self.indicator_, text.c_str());
    });
  }

  ItemId AddItem(const std::string& title, const std::string& tooltip,
                 std::function<void()> on_click) override {
    const ItemId id = next_id_.fetch_add(1);
    OnUi([id, title, tooltip, on_click = std::move(on_click)](AppIndicatorImpl& self) mutable {
      if (self.menu_ == nullptr) return;
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(item, tooltip.c_str());
      auto* handler = new std::function<void()>(std::move(on_click));
      g_signal_connect_data(
          item, "activate", G_CALLBACK(OnActivate), handler,
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(self.menu_), item);
      gtk_widget_show(item);
      self.items_[id] = item;
    });
    return id;
  }

  void AddSeparator() override {
    OnUi([](AppIndicatorImpl& self) {
      if (self.menu_ == nullptr) return;
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(self.menu_), separator);
      gtk_widget_show(separator);
    });
  }

  void SetItemTitle(ItemId item, const std::string& title) override {
    OnUi([item, title](AppIndicatorImpl& self) {
      if (auto it = self.items_.find(item); it != self.items_.end()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
      }
    });
  }

  void SetItemEnabled(ItemId item, bool enabled) override {
    OnUi([item, enabled](AppIndicatorImpl& self) {
      if (auto it = self.items_.find(item); it != self.items_.end()) {
        gtk_widget_set_sensitive(it->second, enabled);
      }
    });
  }

  void SetClickHandlers(std::function<void()>, std::function<void()>) override {
    // App indicators deliver no clicks on the icon (a click opens the menu; "Show" is there).
  }

  void Quit() override {
    OnUi([](AppIndicatorImpl& self) {
      self.quit_ = true;
      self.Teardown();
    });
  }

 private:
  static void OnActivate(GtkMenuItem*, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
  }

  // Runs `fn` on the UI thread with this object kept alive until then.
  void OnUi(std::function<void(AppIndicatorImpl&)> fn) {
    ui::Post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
  }

  // The two icons as files in the user's runtime folder, where the panel can read them.
  fs::path WriteIcons() {
    const char* runtime = g_get_user_runtime_dir();  // falls back to the cache folder
    const fs::path dir = fs::path(runtime) / "orvel-vpn" / "icons";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !WriteFileAtomic(dir / (std::string(kIconName) + ".png"), icons::kTrayIcon) ||
        !WriteFileAtomic(dir / (std::string(kConnectedIconName) + ".png"),
                         icons::kTrayIconConnected)) {
      logger_->Warnf("tray: cannot write the icons into {}", dir.string());
    }
    return dir;
  }

  void Create() {
    const fs::path icon_dir = WriteIcons();
    indicator_ = app_indicator_new_with_path(
        kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void Teardown() {
    items_.clear();
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
      menu_ = nullptr;
    }
  }

  const logger::LoggerPtr logger_;
  std::atomic<ItemId> next_id_{1};
  // UI thread only.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<ItemId, GtkWidget*> items_;
  bool quit_ = false;
};

}  // namespace

std::shared_ptr<PlatformIndicator> NewPlatformIndicator(logger::LoggerPtr logger) {
  return std::make_shared<AppIndicatorImpl>(std::move(logger));
}

}  // namespace orvel::shell
