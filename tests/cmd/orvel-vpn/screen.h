// Pictures of an X display for the desktop program's tests (kept apart: Xlib's macros clash with
// GoogleTest's names).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

// An RGB picture.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  const unsigned char* At(int x, int y) const { return &rgb[(y * width + x) * 3]; }
  bool Black(int x, int y) const {
    const unsigned char* p = At(x, y);
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
  }
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

// A connection to an X display.
class Screen {
 public:
  // Nullptr when the display cannot be opened.
  static std::unique_ptr<Screen> Open(const std::string& name);
  ~Screen();
  // The whole root window.
  Image Capture();
  // A click of the first mouse button at (x, y) of the screen, as the user makes it (XTest).
  void Click(int x, int y);
  // A press and release of the key named `key` ("Return", "Escape"), to the focused window.
  void PressKey(const std::string& key);
  // The windows shown on the screen (mapped children of the root window).
  std::vector<Box> MappedWindows();
  // The titles of the shown windows.
  std::vector<std::string> WindowTitles();
  // Asks the shown window at `box` to close, as a window manager's close button does
  // (WM_DELETE_WINDOW); false when there is no such window.
  bool CloseWindow(const Box& box);

 private:
  explicit Screen(void* display) : display_(display) {}
  void* display_;
};

// The smallest box around everything that is not black.
std::optional<Box> NonBlackBox(const Image& image);

// Writes the part `box` of `image` as a PNG file; an error text on failure.
std::optional<std::string> SavePng(const Image& image, const Box& box,
                                   const std::filesystem::path& path);

}  // namespace orvel::test
