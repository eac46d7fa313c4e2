#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "logexport/logexport.h"

namespace orvel::logexport {

const char* const kPlatformName = "linux";

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr std::uint64_t kShowItemsTimeoutUsec = 5'000'000;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// The outcome of asking the file manager over D-Bus.
enum class ShowOutcome { kShown, kNoFileManager, kFailed };

ShowOutcome ShowItems(const std::string& uri, std::string* error_text) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    *error_text = fmt::format("session bus: {}", std::strerror(-r));
    return ShowOutcome::kNoFileManager;
  }
  sd_bus_set_method_call_timeout(bus, kShowItemsTimeoutUsec);
  BusError error;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                         &error.error, &reply, "ass", 1, uri.c_str(), "");
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (r >= 0) return ShowOutcome::kShown;
  *error_text = fmt::format(
      "ShowItems: {}", error.error.message != nullptr ? error.error.message : std::strerror(-r));
  // Only a reply that never came means a file manager is probably busy starting; anything else
  // (no such name, no such method, refused) falls back to opening the folder.
  if (sd_bus_error_has_name(&error.error, SD_BUS_ERROR_NO_REPLY) || r == -ETIMEDOUT) {
    return ShowOutcome::kFailed;
  }
  return ShowOutcome::kNoFileManager;
}

}  // namespace

Result<> OpenFolder(const std::filesystem::path& file, const UrlOpener& fallback) {
  std::string error_text;
  switch (ShowItems(FileURL(file), &error_text)) {
    case ShowOutcome::kShown:
      return Ok();
    case ShowOutcome::kFailed:
      return Failf("logexport: show in file manager: {}", error_text);
    case ShowOutcome::kNoFileManager:
      break;
  }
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
