// App::Invoke: the page's calls by method name, for the shell's bridge.
#include <cmath>
#include <limits>
#include <map>

#include "app/app.h"
#include "base/quote.h"

namespace orvel::app {

namespace {

using json = nlohmann::json;

// Runs an App method chosen by name with JSON arguments and hands back its outcome as JSON or an
// error. Invoke finds the name in a static table and passes the App and an Args to that entry's
// handler. The handler checks the argument count first, then reads arguments by index with a type
// check, then calls the App. The count must come first because the readers use at(), which throws
// past the end of the array or on a null. Args refers to the caller's name and JSON without
// copying, so it must not outlive the call.
class Args {
 public:
  Args(std::string_view method, const json& args) : method_(method), args_(args) {}

  Result<> ExpectCount(std::size_t count) const {
    // Null counts as no arguments, so it passes ExpectCount(0). An object or a string also gives 0
    // here, which is why the type is refused before the counts are compared.
    const std::size_t given = args_.is_array() ? args_.size() : 0;
    if (!args_.is_null() && !args_.is_array()) {
      return Failf("app: {}: arguments must be a JSON array", method_);
    }
    if (given != count) {
      return Failf("app: {}: expected {} arguments, got {}", method_, count, given);
    }
    return Ok();
  }

  // Between `min` and `max` arguments; those not given read as null.
  Result<> ExpectCountBetween(std::size_t min, std::size_t max) const {
    const std::size_t given = args_.is_array() ? args_.size() : 0;
    if (!args_.is_null() && !args_.is_array()) {
      return Failf("app: {}: arguments must be a JSON array", method_);
    }
    if (given < min || given > max) {
      return Failf("app: {}: expected {} to {} arguments, got {}", method_, min, max, given);
    }
    return Ok();
  }

  // A handler with an optional argument tests this before reading it, since at() does not accept
  // an index past the end.
  std::size_t Count() const { return args_.is_array() ? args_.size() : 0; }

  Result<bool> Bool(std::size_t i) const {
    const json& value = args_.at(i);
    // Nothing is converted: 0, 1 and "true" are refused. Messages number arguments from 1, so a
    // bad value at index 0 is reported as argument 1.
    if (!value.is_boolean()) return Failf("app: {}: argument {} must be a boolean", method_, i + 1);
    return value.get<bool>();
  }

  Result<std::string> String(std::size_t i) const {
    const json& value = args_.at(i);
    if (!value.is_string()) return Failf("app: {}: argument {} must be a string", method_, i + 1);
    return value.get<std::string>();
  }

  // An integer; the page's numbers may also arrive as floating point with an integral value.
  Result<std::int64_t> Int(std::size_t i) const {
    const json& value = args_.at(i);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
    } else if (value.is_number_float()) {
      const double d = value.get<double>();
      // The cast is undefined for a double outside the int64 range, so the range is tested first.
      // The lower bound, -2^63, fits and is allowed; the upper, 2^63, is one too large and is
      // excluded. 3.0 gives 3, while 3.5, NaN and infinity fall through to the error.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
          d < 9.2233720368547758e18) {
        return static_cast<std::int64_t>(d);
      }
    }
    return Failf("app: {}: argument {} must be an integer", method_, i + 1);
  }

 private:
  std::string_view method_;
  const json& args_;
};

using Handler = Result<json> (*)(App&, const Args&);

// For App methods that return only success or an error: success becomes JSON null, and an error is
// passed on unchanged.
Result<json> NoResult(Result<> outcome) {
  if (!outcome) return Fail(outcome.error());
  return json(nullptr);
}

// Built once, on the first call. The transparent std::less<> lets Invoke search with a string_view
// without making a std::string. The lambdas capture nothing, so they convert to plain Handler
// pointers. If a name were listed twice, the map would keep only the first entry.
const std::map<std::string, Handler, std::less<>>& Methods() {
  static const std::map<std::string, Handler, std::less<>> methods = {
      {"AddCustomBypassDomain",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(1));
         return app.AddCustomBypassDomain(ORVEL_TRY(a.String(0)));
       }},
      {"ApplyRemoteConfig",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCountBetween(3, 4));
         auto config = ORVEL_TRY(a.String(0));
         auto strategies = ORVEL_TRY(a.String(1));
         auto update_time = ORVEL_TRY(a.Int(2));
         std::string probe_targets;
         // With three arguments, index 3 does not exist and the default-constructed string is
         // passed on. An explicit null in fourth place counts as given, so String refuses it.
         if (a.Count() == 4) probe_targets = ORVEL_TRY(a.String(3));
         return NoResult(app.ApplyRemoteConfig(config, strategies, update_time, probe_targets));
       }},
      {"ClearLogs",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         // ClearLogs puts its own failures into the JSON as success false, so Invoke still returns
         // a value when clearing fails.
         return app.ClearLogs();
       }},
      {"CompleteWelcome",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.CompleteWelcome();
       }},
      {"Connect",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.Connect();
       }},
      {"DisableFullTunnel",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.DisableFullTunnel();
       }},
      {"Disconnect",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.Disconnect();
       }},
      {"DownloadSRS",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(2));
         auto url = ORVEL_TRY(a.String(0));
         auto generation = ORVEL_TRY(a.String(1));
         return NoResult(app.DownloadSRS(url, generation));
       }},
      {"EnableFullTunnel",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.EnableFullTunnel();
       }},
      {"ExportLogs",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         // As with ClearLogs, failures are inside the JSON. A cancelled save dialog gives success
         // false with no error text.
         return app.ExportLogs();
       }},
      {"ExtendFullTunnel",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.ExtendFullTunnel();
       }},
      {"GetCustomBypassDomains",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.GetCustomBypassDomains();
       }},
      {"GetCustomDNS",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.GetCustomDNS();
       }},
      {"GetFullTunnelState",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.GetFullTunnelState();
       }},
      {"GetPageScreen",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         // The explicit json leaves the return just one conversion to make, from json to
         // Result<json>.
         return json(app.GetPageScreen());
       }},
      {"GetSRSGenerationID",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return json(app.GetSRSGenerationID());
       }},
      {"GetStatus",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.GetStatus();
       }},
      {"GetVersion",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return json(app.GetVersion());
       }},
      {"GetStrategyProbing",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.GetStrategyProbing();
       }},
      {"HasSeenWelcome",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return json(app.HasSeenWelcome());
       }},
      {"OpenURL",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(1));
         app.OpenURL(ORVEL_TRY(a.String(0)));
         // The page gets null once the argument is accepted; nothing about the opening itself is
         // reported back.
         return json(nullptr);
       }},
      {"ProbeStrategies",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.ProbeStrategies();
       }},
      {"RemoveCustomBypassDomain",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(1));
         // Int lets the page send 2.0 for 2. Whether the number fits the list is not checked here.
         return app.RemoveCustomBypassDomain(ORVEL_TRY(a.Int(0)));
       }},
      {"ResetCustomDNS",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(0));
         return app.ResetCustomDNS();
       }},
      {"SetPageScreen",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(1));
         return app.SetPageScreen(ORVEL_TRY(a.String(0)));
       }},
      {"SetStrategyProbing",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(1));
         return app.SetStrategyProbing(ORVEL_TRY(a.Bool(0)));
       }},
      {"SetCustomDNS",
       [](App& app, const Args& a) -> Result<json> {
         ORVEL_TRY_VOID(a.ExpectCount(1));
         return app.SetCustomDNS(ORVEL_TRY(a.String(0)));
       }},
  };
  return methods;
}

}  // namespace

Result<nlohmann::json> App::Invoke(std::string_view method, const nlohmann::json& args) {
  const auto& methods = Methods();
  const auto it = methods.find(method);
  // The match is exact and case-sensitive: "connect" does not find "Connect".
  if (it == methods.end()) return Failf("app: unknown method {}", Quote(method));
  // The temporary Args lives until the handler returns, so a handler must not keep a reference to
  // it.
  return it->second(*this, Args(method, args));
}

// Names come in the map's byte order, not the order of the table above: GetStrategyProbing
// precedes GetVersion though it is listed after it.
std::vector<std::string> App::MethodNames() {
  std::vector<std::string> names;
  for (const auto& [name, handler] : Methods()) names.push_back(name);
  return names;
}

}  // namespace orvel::app
