/*
 * Turns the messages between the program and its window process into single lines of JSON and
 * back. Encode picks a lambda for the variant's alternative and builds an object with a "type"
 * member. On the receiving side LineReader::Feed cuts the bytes into lines, and ParseFromWindow or
 * ParseToWindow reads the type first, then parses the line again against the members that type
 * allows, then takes each field through a checked reader. The parsers keep no state; a LineReader
 * does, so one stream's pieces must go through the same reader in order.
 */
#include "shell/window_channel.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <utility>

#include "shell/bridge.h"

namespace orvel::shell::window_channel {

namespace {

using json = nlohmann::json;

// Merges the lambdas into one callable, so std::visit picks by alternative; an alternative no
// lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// With indent -1 the dump has no line breaks, and a newline inside a text is escaped, so the one
// appended here is the line's only raw newline.
std::string Line(const json& object) {
  // Texts of the page may hold invalid UTF-8; they are carried with replacement characters.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Read both ways, by LevelName and by ParseFromWindow. A level left out is sent as "info".
constexpr std::pair<logger::Level, std::string_view> kLevels[] = {
    {logger::Level::kDebug, "debug"},
    {logger::Level::kInfo, "info"},
    {logger::Level::kWarn, "warn"},
    {logger::Level::kError, "error"},
};

std::string_view LevelName(logger::Level level) {
  for (const auto& [l, name] : kLevels) {
    if (l == level) return name;
  }
  return "info";
}

// The object of a line whose members are exactly "type" and `fields`.
Result<json> ReadObject(std::string_view line, std::initializer_list<std::string_view> allowed) {
  // With exceptions off, malformed input gives a discarded value.
  json object = json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return Failf("window: not a JSON object");
  // Only extra members are refused here; a missing one is found by the field readers afterwards.
  for (const auto& [key, value] : object.items()) {
    bool known = key == "type";
    for (std::string_view field : allowed) known = known || key == field;
    if (!known) return Failf("window: unexpected member {}", json(key).dump());
  }
  return object;
}

Result<std::string> TextField(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return Failf("window: {} must be a text", name);
  return it->get<std::string>();
}

// The parser stores an integer as unsigned only when it has no minus sign and fits 64 bits, so -1,
// 1.0 and "1" are all refused, as is 0.
Result<std::uint64_t> PageField(const json& object) {
  const auto it = object.find("page");
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
    return Failf("window: page must be a positive integer");
  }
  return it->get<std::uint64_t>();
}

Result<std::string> TypeOf(const json& object) {
  const auto it = object.find("type");
  if (it == object.end() || !it->is_string()) return Failf("window: type must be a text");
  return it->get<std::string>();
}

}  // namespace

std::string Encode(const ToWindow& message) {
  return std::visit(
      Overloaded{
          [](const Show&) { return Line({{"type", "show"}}); },
          [](const Evaluate& m) {
            json object{{"type", "eval"}, {"script", m.script}};
            // Left out when unset, which ParseToWindow reads back as no page.
            if (m.page) object["page"] = *m.page;
            return Line(object);
          },
          [](const KeepAbove& m) { return Line({{"type", "above"}, {"on", m.on}}); },
      },
      message);
}

std::string Encode(const FromWindow& message) {
  return std::visit(
      Overloaded{
          [](const PageCall& m) {
            return Line({{"type", "call"}, {"page", m.page}, {"text", m.text}});
          },
          [](const Hidden&) { return Line({{"type", "hidden"}}); },
          [](const OpenInBrowser& m) { return Line({{"type", "open"}, {"url", m.url}}); },
          [](const LogLine& m) {
            return Line({{"type", "log"}, {"level", LevelName(m.level)}, {"text", m.text}});
          },
      },
      message);
}

Result<FromWindow> ParseFromWindow(std::string_view line) {
  // The type has to be known before the allowed members are, hence this first parse.
  json probe = json::parse(line, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) return Failf("window: not a JSON object");
  const std::string type = ORVEL_TRY(TypeOf(probe));
  if (type == "call") {
    const json object = ORVEL_TRY(ReadObject(line, {"page", "text"}));
    PageCall call;
    call.page = ORVEL_TRY(PageField(object));
    call.text = ORVEL_TRY(TextField(object, "text"));
    return FromWindow(std::move(call));
  }
  if (type == "hidden") {
    ORVEL_TRY_VOID(ReadObject(line, {}));
    return FromWindow(Hidden{});
  }
  if (type == "open") {
    const json object = ORVEL_TRY(ReadObject(line, {"url"}));
    std::string url = ORVEL_TRY(TextField(object, "url"));
    // The same rule the window applied: a link the user followed out of the page, over https.
    if (DecideNavigation(url, kLinuxPageOrigin, true, true) != NavigationDecision::kOpenInBrowser) {
      // Quoting the address as JSON escapes control characters, so the error text stays on one
      // line.
      return Failf("window: refused to open {}", json(url).dump(-1, ' ', false,
                                                              json::error_handler_t::replace));
    }
    return FromWindow(OpenInBrowser{std::move(url)});
  }
  if (type == "log") {
    const json object = ORVEL_TRY(ReadObject(line, {"level", "text"}));
    const std::string level = ORVEL_TRY(TextField(object, "level"));
    LogLine log;
    bool known = false;
    for (const auto& [l, name] : kLevels) {
      if (name == level) {
        log.level = l;
        known = true;
      }
    }
    if (!known) return Failf("window: unknown log level");
    log.text = ORVEL_TRY(TextField(object, "text"));
    // Counted in bytes before the dots: a text of 5000 bytes becomes 4096 + 3 = 4099.
    if (log.text.size() > kMaxLogText) log.text = log.text.substr(0, kMaxLogText) + "...";
    return FromWindow(std::move(log));
  }
  return Failf("window: unknown message type {}",
               json(type).dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<ToWindow> ParseToWindow(std::string_view line) {
  json probe = json::parse(line, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) return Failf("window: not a JSON object");
  const std::string type = ORVEL_TRY(TypeOf(probe));
  if (type == "show") {
    ORVEL_TRY_VOID(ReadObject(line, {}));
    return ToWindow(Show{});
  }
  if (type == "eval") {
    const json object = ORVEL_TRY(ReadObject(line, {"script", "page"}));
    Evaluate evaluate;
    evaluate.script = ORVEL_TRY(TextField(object, "script"));
    // Optional, but a page that is present must be valid: null or 0 fails the whole line.
    if (object.contains("page")) evaluate.page = ORVEL_TRY(PageField(object));
    return ToWindow(std::move(evaluate));
  }
  if (type == "above") {
    const json object = ORVEL_TRY(ReadObject(line, {"on"}));
    const auto it = object.find("on");
    // A missing "on" is an error, not false.
    if (it == object.end() || !it->is_boolean()) return Failf("window: on must be true or false");
    return ToWindow(KeepAbove{it->get<bool>()});
  }
  return Failf("window: unknown message type");
}

// Bytes after the last newline wait in partial_ for the next call. With "abc" waiting, "de\nf"
// gives the line "abcde" and leaves "f".
Result<std::vector<std::string>> LineReader::Feed(std::string_view bytes) {
  if (failed_) return Failf("window: line too long");
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // Checked before appending, so partial_ never outgrows max_line_; the newline is not counted,
    // and a line of exactly max_line_ bytes passes. On failure, lines completed earlier in this
    // call are dropped too.
    if (partial_.size() + piece.size() > max_line_) {
      failed_ = true;
      partial_.clear();
      return Failf("window: line too long");
    }
    partial_.append(piece);
    if (end == std::string_view::npos) break;
    lines.push_back(std::move(partial_));
    // A moved-from string has unspecified content, so it is emptied before the next line.
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace orvel::shell::window_channel
