/*
 * Drives an X11 display for desktop tests and examines what it shows. Open yields the connection
 * that Capture and Click share until the destructor closes it. A captured Image can go to
 * NonBlackBox, whose Box then tells SavePng which part to write.
 */
#include "screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace orvel::testing {

std::unique_ptr<Screen> Screen::Open(const std::string& name) {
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
  // A failed grab returns the Image as default-constructed, so no pixel is read through a null
  // pointer.
  if (x == nullptr) return image;
  image.width = attributes.width;
  image.height = attributes.height;
  image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int px = 0; px < image.width; ++px) {
      const unsigned long pixel = XGetPixel(x, px, y);
      unsigned char* out = &image.rgb[(y * image.width + px) * 3];
      // The shifts fit a visual with red in bits 16-23, green in 8-15 and blue in 0-7: pixel
      // 0x336699 gives 0x33, 0x66, 0x99.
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
  // Motion goes first so the press lands at x, y; -1 means the screen the pointer is on.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  // Xlib buffers requests, so without the flush the click could stay unsent. It doesn't wait for
  // the server to process them.
  XFlush(display);
}

std::optional<Box> NonBlackBox(const Image& image) {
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
  // max_x is still -1 when no pixel counted as non-black, which includes an empty image.
  if (max_x < 0) return std::nullopt;
  // The maxima are inclusive, hence the + 1: a single lit pixel at (4, 7) gives {4, 7, 1, 1}.
  return Box{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
}

std::optional<std::string> SavePng(const Image& image, const Box& box,
                                   const std::filesystem::path& path) {
  std::vector<unsigned char> crop(static_cast<std::size_t>(box.width) * box.height * 3);
  for (int y = 0; y < box.height; ++y) {
    std::copy_n(image.At(box.x, box.y + y), box.width * 3, &crop[y * box.width * 3]);
  }
  // The pixbuf borrows crop's bytes without copying or freeing them, so crop must outlive it. Rows
  // are packed, making the stride exactly width * 3.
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

}  // namespace orvel::testing
