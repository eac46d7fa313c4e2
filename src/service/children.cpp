/*
 * Puts the two process managers behind the Engine and Proxy interfaces and builds the factories
 * that make them. Each adapter is the sole owner of its manager and passes calls straight through,
 * so waiting, threading and exit reporting follow the manager's own rules. A factory captures its
 * long-lived inputs once; each call then makes a new manager, gives it the start callback and
 * returns it wrapped in a shared pointer.
 */
#include "service/children.h"

#include <mutex>

#include "byedpi/manager.h"

namespace orvel::service {
namespace {

class SingboxEngine final : public Engine {
 public:
  explicit SingboxEngine(std::unique_ptr<singbox::Manager> manager)
      : manager_(std::move(manager)) {}
  Result<> Start(const Context& ctx) override { return manager_->Start(ctx); }
  void Stop() override { manager_->Stop(); }
  std::shared_ptr<ExitQueue> Errors() override { return manager_->Errors(); }
  Result<> SetMode(std::string_view mode) override { return manager_->SetMode(mode); }
  FullTunnel EnableFullTunnel(std::chrono::system_clock::time_point until) override {
    return manager_->EnableFullTunnel(until);
  }
  FullTunnel DisableFullTunnel() override { return manager_->DisableFullTunnel(); }

 private:
  const std::unique_ptr<singbox::Manager> manager_;
};

class ByedpiProxy final : public Proxy {
 public:
  explicit ByedpiProxy(std::unique_ptr<byedpi::Manager> manager) : manager_(std::move(manager)) {}
  int Port() const override { return manager_->Port(); }
  Result<> Start(const Context& ctx,
                 const std::optional<byedpi::strategyEntry>& preferred) override {
    return manager_->Start(ctx, preferred);
  }
  Result<> Switch(const byedpi::strategyEntry& strategy) override {
    return manager_->Switch(strategy);
  }
  std::optional<byedpi::strategyEntry> Current() override { return manager_->Current(); }
  void Stop() override { manager_->Stop(); }
  std::shared_ptr<ExitQueue> Errors() override { return manager_->Errors(); }
  bool Running() override { return manager_->Running(); }

 private:
  const std::unique_ptr<byedpi::Manager> manager_;
};

}  // namespace

EngineFactory SingboxEngines(std::shared_ptr<logger::Factory> factory,
                             std::shared_ptr<config::Store> store,
                             std::function<std::string()> os_version,
                             singbox::ManagerOptions options) {
  struct Shared {
    std::once_flag once;
    logger::LoggerPtr logger;
  };
  // Held through a shared pointer because std::function copies its target: copies of the factory
  // then use one flag and one logger, and a once_flag could not be copied into the lambda itself.
  auto shared = std::make_shared<Shared>();
  return [factory = std::move(factory), store = std::move(store),
          os_version = std::move(os_version), options = std::move(options),
          shared](EngineParams params) -> EnginePtr {
    // If NewLogger throws, the flag stays unset and the next engine tries again.
    std::call_once(shared->once, [&] { shared->logger = factory->NewLogger("singbox"); });
    // Only params belongs to this call and is moved from; store and options are needed again for
    // the next engine. os_version runs anew for each one.
    auto manager = singbox::Manager::New(shared->logger, store, params.bypass_port,
                                         std::move(params.default_dns), std::move(params.system_dns),
                                         std::move(params.bind_interface), os_version(), options);
    manager->SetOnStart(std::move(params.on_start));
    return std::make_shared<SingboxEngine>(std::move(manager));
  };
}

ProxyFactory ByedpiProxies(std::shared_ptr<logger::Factory> factory,
                           std::shared_ptr<config::Store> store, ByedpiOptions options) {
  return [factory = std::move(factory), store = std::move(store),
          options = std::move(options)](std::function<void(int)> on_start) -> ProxyPtr {
    auto manager = byedpi::Manager::New(factory->NewLogger("byedpi"), store);
    // An option left unset makes no call, so the manager keeps its own default.
    if (options.binary_search) manager->SetBinarySearch(*options.binary_search);
    if (options.stop_timings) manager->SetStopTimings(*options.stop_timings);
    if (!options.extra_env.empty()) manager->SetExtraEnv(options.extra_env);
    // Set before the proxy is handed out, so the callback is in place by the first Start.
    manager->SetOnStart(std::move(on_start));
    return std::make_shared<ByedpiProxy>(std::move(manager));
  };
}

}  // namespace orvel::service
