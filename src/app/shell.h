#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orvel::app {

// What the save dialog shows: title, start folder, proposed file name and one file-type filter.
struct SaveDialogOptions {
  std::string title;
  std::filesystem::path default_directory;
  std::string default_filename;
  std::string filter_display_name;  // e.g. "ZIP Archives"
  std::string filter_pattern;       // e.g. "*.zip"
};

// The desktop shell as App and the tray see it: the running window with the page. The shell hands
// it to App::Startup and keeps it alive until App::Shutdown has returned. Every method may be
// called from any thread; the shell moves the work onto its UI thread as it needs.
class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers event `name` with one JSON argument to the page.
  virtual void EmitEvent(std::string_view name, const nlohmann::json& payload) = 0;

  // Shows the modal save dialog and waits for it. The chosen path, an empty path when the user
  // cancelled, or an error when the dialog could not be shown.
  virtual Result<std::filesystem::path> SaveFileDialog(const SaveDialogOptions& options) = 0;

  // Hands `url` to the system's default handler (browser, file manager) without waiting for it.
  // No filtering: App only passes http(s) addresses from the page and file:// folder addresses of
  // its own.
  virtual Result<> OpenURL(const std::string& url) = 0;

  // Window control and dialogs used by the tray.
  virtual void ShowWindow() = 0;
  virtual void SetAlwaysOnTop(bool on_top) = 0;
  // A Yes/No question with "No" as the default button; true when the user answered Yes.
  virtual bool AskQuestion(const std::string& title, const std::string& message) = 0;
  // Ends the window loop; the shell then calls App::Shutdown and returns to the program's main.
  virtual void Quit() = 0;
};

}  // namespace orvel::app
