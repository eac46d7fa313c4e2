/*
 * Parses one page message, invokes the app on a worker task and turns the result or the parse
 * error into a script for `evaluate`.
 */
#include "shell/page_calls.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "shell/bridge.h"

namespace orvel::shell {

void RunPageCall(std::string_view text, app::App& app, const logger::LoggerPtr& logger,
                 TaskSet& workers, const std::function<void(std::string script)>& evaluate) {
  auto call = ParseBridgeMessage(text);
  if (!call) {
    // With id 0 there is no call that an answer could be matched to.
    if (call.error().id == 0) {
      logger->Warnf("bridge: {}", call.error().message);
      return;
    }
    evaluate(ResolveScript(call.error().id, Fail(Error(call.error().message))));
    return;
  }
  // The task holds `app` by reference, so `app` must outlive the tasks in `workers`.
  const bool started = workers.Go([&app, logger, evaluate,
                                   call = std::move(*call)](const Context&) {
    Result<nlohmann::json> result = app.Invoke(call.method, call.args);
    if (result) {
      std::string shown = ScriptJson(*result);
      // Shortens the logged text only: 250 bytes become 200 plus the dots, while `evaluate` gets
      // the whole result.
      if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
      logger->Debugf("bridge: {} #{} -> {}", call.method, call.id, shown);
    } else {
      logger->Debugf("bridge: {} #{} failed: {}", call.method, call.id, result.error().message());
    }
    evaluate(ResolveScript(call.id, result));
  });
  if (!started) logger->Debug("bridge: call dropped, the shell is closing");
}

}  // namespace orvel::shell
