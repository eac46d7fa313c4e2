// Stand-in for the routing engine, used only by tests; it is built into the stand-in folder and
// never beside the real programs.
//
// It takes the command line the service gives the real engine ("run", "-c", "stdin"), reads the
// whole configuration from standard input, and serves the control API on the address of
// experimental.clash_api.external_controller:
//   GET /configs             200 {"mode": <current mode>, ...}
//   PATCH /configs           {"mode": m}: m is matched without regard to case against the modes
//                            that the configuration knows (default_mode and every clash_mode of
//                            the DNS and route rules) and takes that spelling; 204
//   GET /proxies/<tag>       200 {"name", "type", "now", "all"} for an outbound tag, else 404
//   PUT /proxies/<tag>       {"name": outbound}: 204 for a selector that lists it; 400 when the
//                            tag is no selector or does not list it; 404 for an unknown tag
// The initial mode is default_mode (or "rule"); a selector starts at its "default" (or its first
// outbound). Every request and answer is written as a line to the log file named by log.output
// and to standard error. Unknown paths answer 404. Each answer closes its connection.
// When experimental.clash_api.secret is set, as the real engine does, every request must carry
// "Authorization: Bearer <secret>"; any other request is answered 401 {"message":"Unauthorized"}
// (and logged as "api: ... -> 401").
//
// It first logs "standin: started pid <pid> in <working folder>, config <n> bytes, mode <mode>".
// SIGTERM ends it with exit code 0 after the line "standin: SIGTERM, exiting". On Windows, which
// has no SIGTERM, it runs until it is ended from outside (taskkill /F, TerminateProcess).
//
// Environment (all optional):
//   ORVEL_STANDIN_DELAY_MS=n        start listening only n ms after the start
//   ORVEL_STANDIN_NEVER_ANSWER=1    listen, but never accept a connection (requests hang)
//   ORVEL_STANDIN_SELECT_DELAY_MS=n wait n ms before answering a selector switch (PUT /proxies)
//   ORVEL_STANDIN_EXIT_CODE=c       exit with code c ...
//   ORVEL_STANDIN_EXIT_AFTER_MS=n   ... n ms after the start (default 0)
//   ORVEL_STANDIN_CRASH_MS=n        abort() n ms after the start (ends by SIGABRT; on Windows
//                                   with exit code 3)
//   ORVEL_STANDIN_IGNORE_SIGTERM=1  ignore SIGTERM (only SIGKILL ends it; Linux only)
//   ORVEL_STANDIN_SIGTERM_DEFAULT=1 leave SIGTERM at its default action (ends by the signal;
//                                   Linux only)
//   ORVEL_STANDIN_CONFIG_COPY=path  write the configuration as received to path
//   ORVEL_STANDIN_STDERR_LINES=n    write n lines "stderr line <i>" to standard error at the start
//   ORVEL_STANDIN_LONG_LINE=n       write one line of n 'x' and then "after long line" to stderr
// Paths (ORVEL_STANDIN_CONFIG_COPY, log.output) are UTF-8. Standard input and error carry bytes
// unchanged on Windows too (no CR LF), as the engine's do.
// Failures (bad command line, configuration that is not JSON, address in use) are written to
// standard error as a "FATAL ..." line and end it with exit code 1.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standin_platform.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using standin::Socket;

std::string g_log_path;

std::optional<long> EnvNumber(const char* name) {
  auto v = standin::Env(name);
  if (!v || v->empty()) return std::nullopt;
  return std::strtol(v->c_str(), nullptr, 10);
}

bool EnvFlag(const char* name) {
  auto v = standin::Env(name);
  return v && !v->empty() && *v != "0";
}

void Log(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (!g_log_path.empty()) {
    std::ofstream out(standin::PathFromUtf8(g_log_path), std::ios::app | std::ios::binary);
    out << line << '\n';
  }
}

[[noreturn]] void Fatal(const std::string& message) {
  Log("FATAL " + message);
  std::exit(1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Outbound {
  std::string type;
  std::vector<std::string> members;
  std::string now;
};

struct Engine {
  std::string secret;  // required of every request when not empty
  std::string mode = "rule";
  std::vector<std::string> modes;  // known spellings
  std::map<std::string, Outbound> outbounds;
};

Engine Load(const json& config) {
  Engine engine;
  auto collect_modes = [&](const json& section) {
    if (!section.is_object() || !section.contains("rules") || !section["rules"].is_array()) return;
    for (const auto& rule : section["rules"]) {
      if (rule.is_object() && rule.contains("clash_mode") && rule["clash_mode"].is_string()) {
        engine.modes.push_back(rule["clash_mode"].get<std::string>());
      }
    }
  };
  if (config.contains("experimental") && config["experimental"].is_object()) {
    const auto& api = config["experimental"].value("clash_api", json::object());
    if (api.is_object() && api.contains("default_mode") && api["default_mode"].is_string()) {
      engine.mode = api["default_mode"].get<std::string>();
    }
    if (api.is_object() && api.contains("secret") && api["secret"].is_string()) {
      engine.secret = api["secret"].get<std::string>();
    }
  }
  engine.modes.push_back(engine.mode);
  if (config.contains("dns")) collect_modes(config["dns"]);
  if (config.contains("route")) collect_modes(config["route"]);
  if (config.contains("outbounds") && config["outbounds"].is_array()) {
    for (const auto& o : config["outbounds"]) {
      if (!o.is_object() || !o.contains("tag") || !o["tag"].is_string()) continue;
      Outbound out;
      out.type = o.value("type", "");
      if (o.contains("outbounds") && o["outbounds"].is_array()) {
        for (const auto& m : o["outbounds"]) {
          if (m.is_string()) out.members.push_back(m.get<std::string>());
        }
      }
      if (o.contains("default") && o["default"].is_string()) {
        out.now = o["default"].get<std::string>();
      } else if (!out.members.empty()) {
        out.now = out.members.front();
      }
      engine.outbounds[o["tag"].get<std::string>()] = out;
    }
  }
  return engine;
}

struct Answer {
  int status;
  std::string body;
};

Answer Handle(Engine& engine, const std::string& method, const std::string& path,
              const std::string& body) {
  auto parse_body = [&]() -> std::optional<json> {
    try {
      json doc = json::parse(body);
      if (doc.is_object()) return doc;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  auto message = [](int status, const char* text) {
    return Answer{status, json{{"message", text}}.dump()};
  };
  if (path == "/configs") {
    if (method == "GET") {
      return {200, json{{"mode", engine.mode},
                        {"port", 0},
                        {"socks-port", 0},
                        {"allow-lan", false},
                        {"log-level", "debug"}}
                       .dump()};
    }
    if (method == "PATCH") {
      auto doc = parse_body();
      if (!doc || !doc->contains("mode") || !(*doc)["mode"].is_string()) {
        return message(400, "Body invalid");
      }
      std::string wanted = (*doc)["mode"].get<std::string>();
      for (const auto& known : engine.modes) {
        if (Lower(known) == Lower(wanted)) engine.mode = known;
      }
      return {204, ""};
    }
    return message(405, "Method not allowed");
  }
  const std::string prefix = "/proxies/";
  if (path.starts_with(prefix)) {
    std::string tag = path.substr(prefix.size());
    auto it = engine.outbounds.find(tag);
    if (it == engine.outbounds.end()) return message(404, "Resource not found");
    Outbound& out = it->second;
    if (method == "GET") {
      return {
          200,
          json{{"name", tag}, {"type", out.type}, {"now", out.now}, {"all", out.members}}.dump()};
    }
    if (method == "PUT") {
      auto doc = parse_body();
      if (!doc || !doc->contains("name") || !(*doc)["name"].is_string()) {
        return message(400, "Body invalid");
      }
      if (out.type != "selector") return message(400, "Must be a Selector");
      std::string name = (*doc)["name"].get<std::string>();
      if (std::find(out.members.begin(), out.members.end(), name) == out.members.end()) {
        return message(400, "Selector update error: not found");
      }
      out.now = name;
      return {204, ""};
    }
    return message(405, "Method not allowed");
  }
  return message(404, "Resource not found");
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Status";
  }
}

// Reads one HTTP request (headers and a Content-Length body) from a blocking socket.
bool ReadRequest(Socket fd, std::string& method, std::string& path, std::string& body,
                 std::string& authorization) {
  std::string data;
  char buf[4096];
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = standin::Receive(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  body = data.substr(header_end + 4);
  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  method = request_line.substr(0, sp1);
  path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::string lower = Lower(head);
  auto cl = lower.find("\r\ncontent-length:");
  if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
  authorization.clear();
  if (auto at = lower.find("\r\nauthorization:"); at != std::string::npos) {
    auto start = at + 16;
    auto end = head.find("\r\n", start);
    authorization = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
    while (!authorization.empty() && authorization.back() == ' ') authorization.pop_back();
  }
  while (body.size() < length) {
    long n = standin::Receive(fd, buf, sizeof buf);
    if (n <= 0) return false;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void Serve(Engine& engine, Socket client, long select_delay_ms) {
  standin::SetReceiveTimeout(client, 5);
  std::string method, path, body, authorization;
  if (ReadRequest(client, method, path, body, authorization)) {
    if (select_delay_ms > 0 && method == "PUT" && path.starts_with("/proxies/")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(select_delay_ms));
    }
    Answer answer = !engine.secret.empty() && authorization != "Bearer " + engine.secret
                        ? Answer{401, json{{"message", "Unauthorized"}}.dump()}
                        : Handle(engine, method, path, body);
    Log("api: " + method + " " + path + (body.empty() ? "" : " " + body) + " -> " +
        std::to_string(answer.status));
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           Reason(answer.status) + "\r\nConnection: close\r\n";
    if (answer.status != 204) {
      response += "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    } else {
      response += "\r\n";
    }
    std::size_t off = 0;
    while (off < response.size()) {
      long n = standin::Send(client, response.data() + off, response.size() - off,
                             standin::kSendNoSignal);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  standin::CloseSocket(client);
}

Socket Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) Fatal("start clash api: bad address " + address);
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  bool v6 = host.starts_with("[");
  if (v6) host = host.substr(1, host.size() - 2);
  Socket fd = standin::OpenSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd == standin::kNoSocket) Fatal("start clash api: socket: " + standin::LastError());
  // As the real engine's listeners do: connections of an earlier run lingering in TIME_WAIT do not
  // block the port (a listener that is still active does).
  standin::AllowRebind(fd);
  int bound;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      Fatal("start clash api: bad host " + host);
    }
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || listen(fd, 128) != 0) {
    Fatal("start clash api: listen tcp " + address + ": " + standin::LastError());
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = standin::Arguments(argc, argv);
  if (args != std::vector<std::string>{"run", "-c", "stdin"}) {
    Fatal("usage: OrvelRouting run -c stdin");
  }
  const auto started = Clock::now();
  standin::BinaryStandardStreams();
  if (!standin::StartSockets()) Fatal("start sockets: " + standin::LastError());

  Socket term_fd = standin::kNoSocket;
  const auto term = EnvFlag("ORVEL_STANDIN_IGNORE_SIGTERM")    ? standin::TermAction::kIgnore
                    : EnvFlag("ORVEL_STANDIN_SIGTERM_DEFAULT") ? standin::TermAction::kDefault
                                                               : standin::TermAction::kReport;
  if (!standin::WatchTerm(term, term_fd)) Fatal("pipe");

  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (auto copy = standin::Env("ORVEL_STANDIN_CONFIG_COPY")) {
    // Renamed into place, so a reader that finds the file finds the whole configuration.
    const auto part = standin::PathFromUtf8(*copy + ".part");
    std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
    if (!standin::RenameOver(part, standin::PathFromUtf8(*copy))) Fatal("rename config copy");
  }
  json config;
  try {
    config = json::parse(text);
  } catch (const std::exception& e) {
    Fatal(std::string("decode config: ") + e.what());
  }
  if (!config.is_object()) Fatal("decode config: not an object");
  if (config.contains("log") && config["log"].is_object() && config["log"].contains("output") &&
      config["log"]["output"].is_string()) {
    g_log_path = config["log"]["output"].get<std::string>();
    if (g_log_path.find("{{") != std::string::npos) g_log_path.clear();
  }
  Engine engine = Load(config);
  Log("standin: started pid " + std::to_string(standin::ProcessId()) + " in " +
      standin::WorkingFolder() + ", config " + std::to_string(text.size()) + " bytes, mode " +
      engine.mode);

  if (auto n = EnvNumber("ORVEL_STANDIN_STDERR_LINES")) {
    for (long i = 1; i <= *n; ++i) std::fprintf(stderr, "stderr line %ld\n", i);
    std::fflush(stderr);
  }
  if (auto n = EnvNumber("ORVEL_STANDIN_LONG_LINE")) {
    std::string line(static_cast<std::size_t>(*n), 'x');
    std::fprintf(stderr, "%s\nafter long line\n", line.c_str());
    std::fflush(stderr);
  }

  std::string controller;
  if (config.contains("experimental") && config["experimental"].is_object()) {
    const auto& api = config["experimental"].value("clash_api", json::object());
    if (api.is_object()) controller = api.value("external_controller", "");
  }

  auto at = [&](const char* name) -> std::optional<Clock::time_point> {
    if (auto ms = EnvNumber(name)) return started + std::chrono::milliseconds(*ms);
    return std::nullopt;
  };
  std::optional<Clock::time_point> exit_at;
  int exit_code = 0;
  if (auto code = EnvNumber("ORVEL_STANDIN_EXIT_CODE")) {
    exit_code = static_cast<int>(*code);
    exit_at = at("ORVEL_STANDIN_EXIT_AFTER_MS").value_or(started);
  }
  std::optional<Clock::time_point> crash_at = at("ORVEL_STANDIN_CRASH_MS");
  std::optional<Clock::time_point> listen_at =
      controller.empty() ? std::nullopt
                         : std::optional(at("ORVEL_STANDIN_DELAY_MS").value_or(started));
  const bool never_answer = EnvFlag("ORVEL_STANDIN_NEVER_ANSWER");
  const long select_delay_ms = EnvNumber("ORVEL_STANDIN_SELECT_DELAY_MS").value_or(0);
  Socket listen_fd = standin::kNoSocket;

  for (;;) {
    auto now = Clock::now();
    if (exit_at && now >= *exit_at) {
      Log("standin: exiting with code " + std::to_string(exit_code));
      return exit_code;
    }
    if (crash_at && now >= *crash_at) {
      Log("standin: crashing");
      std::abort();
    }
    if (listen_at && now >= *listen_at) {
      listen_fd = Listen(controller);
      listen_at.reset();
      Log("standin: clash api listening on " + controller);
    }
    int timeout = -1;
    for (const auto& when : {exit_at, crash_at, listen_at}) {
      if (!when) continue;
      std::int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(*when - now).count();
      ms = std::max<std::int64_t>(ms, 0);
      timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
    }
    // The SIGTERM descriptor (where there is one) first, the listener last.
    std::vector<standin::PollEntry> fds;
    const bool watching_term = term_fd != standin::kNoSocket;
    if (watching_term) fds.push_back({term_fd, POLLIN, 0});
    const bool accepting = listen_fd != standin::kNoSocket && !never_answer;
    if (accepting) fds.push_back({listen_fd, POLLIN, 0});
    if (standin::Poll(fds.data(), fds.size(), timeout) < 0) {
      if (standin::Interrupted()) continue;
      Fatal("poll: " + standin::LastError());
    }
    if (watching_term && fds.front().revents != 0) {
      Log("standin: SIGTERM, exiting");
      return 0;
    }
    if (accepting && fds.back().revents != 0) {
      Socket client = standin::Accept(listen_fd);
      if (client != standin::kNoSocket) Serve(engine, client, select_delay_ms);
    }
  }
}
