/*
 * Watches and drives an X display through one Xlib connection, which Open makes and the destructor
 * closes. Capture copies the root window into an Image, and NonBlackBox and SavePng then work on
 * that copy without touching the display. The window queries and CloseWindow share Mapped, which
 * asks the server afresh each time, so a Box is a snapshot of where a window was.
 */
#include "screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace orvel::test {

namespace {

// Windows come and go while they are looked at; a request about one that has just gone fails,
// which the callers see in the request's result. (Xlib's default handler ends the process.)
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<Screen> Screen::Open(const std::string& name) {
  XSetErrorHandler(IgnoreErrors);
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return nullptr;
  return std::unique_ptr<Screen>(new Screen(display));
}

Screen::~Screen() { XCloseDisplay(static_cast<Display*>(display_)); }

Image Screen::Capture() {
  auto* display = static_cast<Display*>(display_);
  Image image;
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* x =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  // The request can fail; the caller then gets the default 0x0 image, for which NonBlackBox
  // returns nullopt.
  if (x == nullptr) return image;
  image.width = attributes.width;
  image.height = attributes.height;
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int px = 0; px < image.width; ++px) {
      const unsigned long pixel = XGetPixel(x, px, y);
      // Rows follow each other without padding, three bytes a pixel: in an image 4 pixels wide,
      // (1, 2) starts at byte (2 * 4 + 1) * 3 = 27. Image::At uses the same formula.
      unsigned char* out = &image.rgb[(y * image.width + px) * 3];
      out[0] = static_cast<unsigned char>((pixel & x->red_mask) >> 16);
      out[1] = static_cast<unsigned char>((pixel & x->green_mask) >> 8);
      out[2] = static_cast<unsigned char>(pixel & x->blue_mask);
    }
  }
  XDestroyImage(x);
  return image;
}

void Screen::Click(int x, int y) {
  auto* display = static_cast<Display*>(display_);
  // Screen number -1 means the screen the pointer is on. The move comes first because button
  // events carry no position: they land where the pointer is.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void Screen::PressKey(const std::string& key) {
  auto* display = static_cast<Display*>(display_);
  // A keycode names a physical key and no modifier is pressed here, so "A" and "a" give the same
  // key press.
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
}

namespace {

// The mapped children of the root window with their boxes.
std::vector<std::pair<Window, Box>> Mapped(Display* display) {
  std::vector<std::pair<Window, Box>> out;
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) continue;
    // Tiny helper windows (1x1 and the like) are not windows a user sees.
    if (attributes.width < 20 || attributes.height < 20) continue;
    // Positions are relative to the parent, here the root, so they are screen coordinates that
    // Click can use.
    out.push_back(
        {children[i], Box{attributes.x, attributes.y, attributes.width, attributes.height}});
  }
  if (children != nullptr) XFree(children);
  return out;
}

}  // namespace

std::vector<Box> Screen::MappedWindows() {
  std::vector<Box> boxes;
  for (const auto& [window, box] : Mapped(static_cast<Display*>(display_))) boxes.push_back(box);
  return boxes;
}

std::vector<std::string> Screen::WindowTitles() {
  auto* display = static_cast<Display*>(display_);
  std::vector<std::string> titles;
  for (const auto& [window, box] : Mapped(display)) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
      titles.emplace_back(name);
      XFree(name);
    } else {
      // An untitled window still gets an entry, so the titles line up with MappedWindows as long
      // as no window changed between the two calls.
      titles.emplace_back();
    }
  }
  return titles;
}

bool Screen::CloseWindow(const Box& box) {
  auto* display = static_cast<Display*>(display_);
  for (const auto& [window, b] : Mapped(display)) {
    // All four numbers must match, so pass a box from MappedWindows; a window moved or resized
    // since then is not found.
    if (b.x != box.x || b.y != box.y || b.width != box.width || b.height != box.height) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the event to the client that created the window. The true result
    // means the request was sent, not that the window has closed.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    return true;
  }
  return false;
}

std::optional<Box> NonBlackBox(const Image& image) {
  // Starts inverted, so the first lit pixel sets all four edges; max_x still at -1 after the loops
  // means the image is all black or empty.
  int min_x = image.width, min_y = image.height, max_x = -1, max_y = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.Black(x, y)) continue;
      min_x = std::min(min_x, x);
      min_y = std::min(min_y, y);
      max_x = std::max(max_x, x);
      max_y = std::max(max_y, y);
    }
  }
  if (max_x < 0) return std::nullopt;
  // Both edges count, hence the + 1: a single lit pixel at (5, 7) gives x 5, y 7, width 1, height
  // 1.
  return Box{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
}

std::optional<std::string> SavePng(const Image& image, const Box& box,
                                   const std::filesystem::path& path) {
  std::vector<unsigned char> crop(static_cast<std::size_t>(box.width) * box.height * 3);
  for (int y = 0; y < box.height; ++y) {
    std::copy_n(image.At(box.x, box.y + y), box.width * 3, &crop[y * box.width * 3]);
  }
  // The pixbuf borrows the crop's bytes without copying them, so crop has to outlive it; no
  // destroy function is passed because the vector frees them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(crop.data(), GDK_COLORSPACE_RGB, FALSE, 8, box.width,
                                               box.height, box.width * 3, nullptr, nullptr);
  GError* error = nullptr;
  std::optional<std::string> failure;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
    failure = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(pixbuf);
  return failure;
}

}  // namespace orvel::test
