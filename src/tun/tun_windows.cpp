// Removing a stale Wintun adapter: the adapter's device instance is "SWD\Wintun\" followed by the
// GUID that the driver derives from the adapter name. The system's device tool removes it where it
// knows "/remove-device" (Windows 10 2004 and later); elsewhere the configuration manager does.
#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "base/win32.h"
#include "logger/logger.h"
#include "process/child_process.h"
#include "tun/tun.h"
#include "tun/tun_windows.h"

namespace orvel::tun {

namespace {

// The configuration manager's types and values (cfgmgr32.h), declared here because its functions
// are bound at run time.
using CONFIGRET_T = DWORD;
using DEVINST_T = DWORD;
constexpr CONFIGRET_T kCrSuccess = 0x00;
constexpr CONFIGRET_T kCrNoSuchDevnode = 0x0D;
constexpr CONFIGRET_T kCrRemoveVetoed = 0x17;
constexpr ULONG kLocateNormal = 0x0;
constexpr ULONG kLocatePhantom = 0x1;
constexpr ULONG kRemoveUiNotOk = 0x1;
constexpr ULONG kRemoveNoRestart = 0x2;

using LocateFn = CONFIGRET_T(WINAPI*)(DEVINST_T*, const wchar_t*, ULONG);
using QueryRemoveFn = CONFIGRET_T(WINAPI*)(DEVINST_T, int*, wchar_t*, ULONG, ULONG);

std::filesystem::path SystemDir() {
  wchar_t system_dir[MAX_PATH];
  const UINT len = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  return len > 0 && len < MAX_PATH ? std::filesystem::path(std::wstring(system_dir, len))
                                   : std::filesystem::path(L"C:\\Windows\\System32");
}

// The configuration manager's two functions, bound at run time from the system's cfgmgr32.dll (so
// that the program loads wherever the library lacks them); loaded once and kept.
struct ConfigManager {
  LocateFn locate = nullptr;
  QueryRemoveFn query_remove = nullptr;
  std::string problem;  // why the functions are not there

  static const ConfigManager& Get() {
    static const ConfigManager cm = Load();
    return cm;
  }

 private:
  static ConfigManager Load() {
    ConfigManager cm;
    // From the system folder by its full name: never a cfgmgr32.dll beside the program.
    const std::filesystem::path dll = SystemDir() / L"cfgmgr32.dll";
    HMODULE module = ::LoadLibraryW(dll.c_str());
    if (module == nullptr) {
      cm.problem = "load cfgmgr32.dll: " + win::ErrorText(::GetLastError());
      return cm;
    }
    cm.locate = reinterpret_cast<LocateFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CM_Locate_DevNodeW")));
    cm.query_remove = reinterpret_cast<QueryRemoveFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CM_Query_And_Remove_SubTreeW")));
    if (cm.locate == nullptr || cm.query_remove == nullptr) {
      cm.locate = nullptr;
      cm.query_remove = nullptr;
      cm.problem = "cfgmgr32.dll lacks CM_Locate_DevNodeW or CM_Query_And_Remove_SubTreeW";
    }
    return cm;
  }
};

std::wstring InstanceIDWide(std::string_view name) {
  const std::string id = WintunInstanceID(name);
  return std::wstring(id.begin(), id.end());  // ASCII only
}

// Whether a device with the adapter's instance identifier is known, present or not; std::nullopt
// when the configuration manager cannot tell.
std::optional<bool> AdapterKnown(std::string_view name) {
  const auto& cm = ConfigManager::Get();
  if (cm.locate == nullptr) return std::nullopt;
  DEVINST_T node = 0;
  const CONFIGRET_T located = cm.locate(&node, InstanceIDWide(name).c_str(), kLocatePhantom);
  if (located == kCrSuccess) return true;
  if (located == kCrNoSuchDevnode) return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> RunRemovalTool(const std::filesystem::path& tool,
                                            std::string_view name) {
  // Started as every child of ours is, so that the tool inherits its own standard handles only
  // and never an end of another child's pipe.
  process::Options options;
  options.executable = tool;
  options.args = {"/remove-device", WintunInstanceID(name)};
  auto child = process::ChildProcess::Start(std::move(options));
  if (!child) return std::nullopt;
  (*child)->Wait();
  const auto status = (*child)->Status();
  if (!status) return std::nullopt;
  return static_cast<std::uint32_t>(status->exit_code);
}

ConfigManagerOutcome RemoveWithConfigManager(std::string_view name, std::string* detail) {
  const auto& cm = ConfigManager::Get();
  if (cm.locate == nullptr) {
    if (detail) *detail = cm.problem;
    return ConfigManagerOutcome::kUnavailable;
  }
  DEVINST_T node = 0;
  const CONFIGRET_T located = cm.locate(&node, InstanceIDWide(name).c_str(), kLocateNormal);
  if (located == kCrNoSuchDevnode) return ConfigManagerOutcome::kNoAdapter;
  if (located != kCrSuccess) {
    if (detail) *detail = fmt::format("CM_Locate_DevNodeW: CONFIGRET 0x{:X}", located);
    return ConfigManagerOutcome::kFailed;
  }
  int veto_type = 0;
  wchar_t veto_name[MAX_PATH] = {};
  const CONFIGRET_T removed =
      cm.query_remove(node, &veto_type, veto_name, MAX_PATH, kRemoveUiNotOk | kRemoveNoRestart);
  if (removed == kCrSuccess) return ConfigManagerOutcome::kRemoved;
  if (detail) {
    *detail = fmt::format("CM_Query_And_Remove_SubTreeW: CONFIGRET 0x{:X}", removed);
    if (removed == kCrRemoveVetoed) {
      *detail += fmt::format(" (vetoed, type {}, by {})", veto_type, win::WideToUtf8(veto_name));
    }
  }
  return ConfigManagerOutcome::kFailed;
}

Result<> RemoveAdapterWith(const std::filesystem::path& tool, std::string_view name,
                           logger::Logger* log) {
  const auto exit_status = RunRemovalTool(tool, name);
  const std::string tool_said = DescribeToolExit(exit_status);
  switch (JudgeToolExit(exit_status)) {
    case ToolVerdict::kRemoved:
    case ToolVerdict::kRemovedAfterRestart:
      if (log) log->Infof("Stale adapter {}: {}", name, tool_said);
      return Ok();
    case ToolVerdict::kNoAdapter:
      if (log) log->Debugf("Stale adapter {}: {}", name, tool_said);
      return Ok();
    case ToolVerdict::kUseConfigManager:
      break;
  }
  std::string detail;
  switch (RemoveWithConfigManager(name, &detail)) {
    case ConfigManagerOutcome::kRemoved:
      if (log) {
        log->Infof("Stale adapter {}: removed by the configuration manager ({})", name, tool_said);
      }
      break;
    case ConfigManagerOutcome::kNoAdapter:
      if (log) log->Debugf("Stale adapter {}: none present ({})", name, tool_said);
      break;
    case ConfigManagerOutcome::kUnavailable:
    case ConfigManagerOutcome::kFailed:
      if (log) log->Warnf("Stale adapter {} not removed: {}; {}", name, tool_said, detail);
      break;
  }
  return Ok();
}

Result<> RemoveAdapter(std::string_view name, logger::Logger* log) {
  // Nothing known under the adapter's identifier (the usual case at every connect): no tool run.
  if (AdapterKnown(name) == false) return Ok();
  return RemoveAdapterWith(SystemDir() / L"pnputil.exe", name, log);
}

}  // namespace orvel::tun
