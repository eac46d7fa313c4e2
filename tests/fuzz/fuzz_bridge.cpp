// The page's call messages as the desktop shell runs them: read, dispatched to App's method by
// name with its arguments checked, and answered with a script. App runs on a store of its own
// without a service (every dial fails at once) and with a shell that only records. A DownloadSRS
// call gets an address on the loopback interface where nothing listens, so no call leaves the
// machine.
#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/shell.h"
#include "base/task_set.h"
#include "fuzz/fuzz_input.h"
#include "shell/bridge.h"
#include "shell/page_calls.h"
#include "support/temp_dir.h"

namespace {

class RecordingShell final : public orvel::app::Shell {
 public:
  void EmitEvent(std::string_view, const nlohmann::json&) override {}
  orvel::Result<std::filesystem::path> SaveFileDialog(
      const orvel::app::SaveDialogOptions&) override {
    return std::filesystem::path();  // the user cancelled
  }
  orvel::Result<> OpenURL(const std::string& url) override {
    // App hands over web addresses only.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ORVEL_FUZZ_CHECK(scheme == "http" || scheme == "https");
    return orvel::Ok();
  }
  void ShowWindow() override {}
  void SetAlwaysOnTop(bool) override {}
  bool AskQuestion(const std::string&, const std::string&) override { return false; }
  void Quit() override {}
};

struct Fixture {
  orvel::test::TempDir dir{"fuzz-bridge"};
  RecordingShell shell;
  orvel::logger::LoggerPtr log = orvel::fuzz::QuietLogger();
  std::shared_ptr<orvel::config::Store> store;
  std::shared_ptr<orvel::app::App> app;
  Fixture() {
    auto made = orvel::config::Store::NewStoreWithDir(dir.path());
    if (!made) orvel::fuzz::Broken("cannot create the store");
    store = *made;
    app = std::make_shared<orvel::app::App>(log, dir.path(), store, dir.path() / "logs");
    app->SetDialFn([](const std::filesystem::path&) -> orvel::Result<orvel::app::ClientPtr> {
      return orvel::Failf("no service");
    });
    app->SetEnsureServiceFn([]() -> orvel::Result<> { return orvel::Failf("no service"); });
    orvel::app::Timing timing;
    timing.fallback_interval = std::chrono::milliseconds(1);
    timing.fallback_attempts = 1;
    timing.stream_retry = std::chrono::milliseconds(1);
    timing.auto_connect_wait = std::chrono::milliseconds(1);
    timing.auto_connect_poll = std::chrono::milliseconds(1);
    timing.reconnect_deadline = std::chrono::milliseconds(1);
    timing.download_timeout = std::chrono::seconds(1);
    app->SetTiming(timing);
    app->Startup(&shell);
  }
  ~Fixture() { app->Shutdown(); }
};

// The message with a DownloadSRS address replaced by one where nothing answers.
std::string Defused(std::string_view text) {
  auto call = orvel::shell::ParseBridgeMessage(text);
  if (!call || call->method != "DownloadSRS") return std::string(text);
  nlohmann::json doc = nlohmann::json::parse(text);
  auto& args = doc["args"];
  if (args.is_array() && !args.empty() && args[0].is_string()) {
    args[0] = "http://127.0.0.1:9/rules.zip";
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string text = Defused(std::string_view(reinterpret_cast<const char*>(data), size));
  // The stored bypass domains would otherwise grow over a long run.
  (void)fixture.store->DeletePlaintext("custom_bypass_domains");

  const auto parsed = orvel::shell::ParseBridgeMessage(text);
  std::mutex mu;
  std::vector<std::string> scripts;
  {
    orvel::TaskSet workers;
    orvel::shell::RunPageCall(text, *fixture.app, fixture.log, workers, [&](std::string script) {
      std::lock_guard lock(mu);
      scripts.push_back(std::move(script));
    });
    workers.CloseAndJoin();
  }
  // A message is answered once when it names a positive id, never otherwise, and the answer is
  // the resolve call for that id.
  const std::int64_t id = parsed ? parsed->id : parsed.error().id;
  if (id == 0) {
    ORVEL_FUZZ_CHECK(scripts.empty());
  } else {
    ORVEL_FUZZ_CHECK(scripts.size() == 1);
    ORVEL_FUZZ_CHECK(
        scripts[0].starts_with("window.orvel&&window.orvel.__resolve(" + std::to_string(id) + ","));
  }
  return 0;
}
