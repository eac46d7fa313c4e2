// Interface notifications from the IP Helper API (NotifyIpInterfaceChange).
#include "netdetect/watcher.h"

#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <mutex>

#include "base/win32.h"

namespace orvel::netdetect {
namespace {

class IpHelperChangeSource final : public ChangeSource {
 public:
  ~IpHelperChangeSource() override { Cancel(); }

  Result<> Subscribe(std::function<void()> notify) override {
    std::lock_guard lock(mu_);
    if (handle_ != nullptr) return Failf("NotifyIpInterfaceChange: already subscribed");
    notify_ = std::move(notify);
    HANDLE handle = nullptr;
    // All address families, this object as the caller context, no initial notification.
    DWORD rc =
        ::NotifyIpInterfaceChange(AF_UNSPEC, &IpHelperChangeSource::Callback, this, FALSE, &handle);
    if (rc != NO_ERROR) {
      notify_ = nullptr;
      return Fail(Wrap("NotifyIpInterfaceChange", win::SystemError(rc)));
    }
    handle_ = handle;
    return Ok();
  }

  void Cancel() override {
    HANDLE handle;
    {
      std::lock_guard lock(mu_);
      handle = handle_;
      handle_ = nullptr;
    }
    if (handle == nullptr) return;
    // Returns once no callback for this registration runs any more; its result does not matter.
    (void)::CancelMibChangeNotify2(handle);
  }

 private:
  static void WINAPI Callback(PVOID context, PMIB_IPINTERFACE_ROW /*row*/,
                              MIB_NOTIFICATION_TYPE /*type*/) {
    auto* self = static_cast<IpHelperChangeSource*>(context);
    // Every notification counts, whatever its type. notify_ is set before the registration
    // exists and never changes while it does.
    if (self->notify_) self->notify_();
  }

  std::mutex mu_;  // guards handle_
  HANDLE handle_ = nullptr;
  std::function<void()> notify_;
};

}  // namespace

std::unique_ptr<ChangeSource> NewPlatformChangeSource() {
  return std::make_unique<IpHelperChangeSource>();
}

}  // namespace orvel::netdetect
