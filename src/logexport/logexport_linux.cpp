#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "logexport/logexport.h"

namespace orvel::logexport {

const char* const kPlatformName = "linux";

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Message {
  sd_bus_message* message = nullptr;
  ~Message() { sd_bus_message_unref(message); }
};

// Whether a file manager runs on the bus or the bus can start one. The bus itself answers this at
// once, unlike a file manager that is busy or still starting.
bool FileManagerAvailable(sd_bus* bus, std::string* error_text) {
  char** acquired = nullptr;
  char** activatable = nullptr;
  const int r = sd_bus_list_names(bus, &acquired, &activatable);
  if (r < 0) {
    *error_text = fmt::format("list bus names: {}", std::strerror(-r));
    return false;
  }
  bool found = false;
  for (char** list : {acquired, activatable}) {
    for (char** name = list; name != nullptr && *name != nullptr; ++name) {
      found = found || std::strcmp(*name, kFileManagerName) == 0;
      std::free(*name);
    }
    std::free(list);
  }
  if (!found) *error_text = fmt::format("ShowItems: no {} on the session bus", kFileManagerName);
  return found;
}

// Asks the file manager to show the file and does not wait for its answer. False (with the reason)
// when there is no file manager to ask.
bool ShowItems(const std::string& uri, std::string* error_text) {
  Bus bus;
  int r = sd_bus_open_user(&bus.bus);
  if (r < 0) {
    *error_text = fmt::format("session bus: {}", std::strerror(-r));
    return false;
  }
  if (!FileManagerAvailable(bus.bus, error_text)) return false;
  Message call;
  r = sd_bus_message_new_method_call(bus.bus, &call.message, kFileManagerName, kFileManagerPath,
                                     kFileManagerName, "ShowItems");
  if (r >= 0) r = sd_bus_message_append(call.message, "ass", 1, uri.c_str(), "");
  if (r >= 0) r = sd_bus_send(bus.bus, call.message, nullptr);
  // The request leaves before the connection closes (Bus flushes it); the answer is not read.
  if (r < 0) {
    *error_text = fmt::format("ShowItems: {}", std::strerror(-r));
    return false;
  }
  return true;
}

}  // namespace

Result<> OpenFolder(const std::filesystem::path& file, const UrlOpener& fallback) {
  std::string error_text;
  if (ShowItems(FileURL(file), &error_text)) return Ok();
  if (!fallback) return Failf("logexport: show in file manager: {}", error_text);
  auto folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (auto opened = fallback(FileURL(folder)); !opened) {
    return Failf("logexport: show in file manager: {}; open folder: {}", error_text,
                 opened.error().message());
  }
  return Ok();
}

}  // namespace orvel::logexport
