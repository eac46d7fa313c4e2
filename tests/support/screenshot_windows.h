// A screenshot of the whole (virtual) screen for the Windows tests: under wine, the virtual desktop
// of the run, written as PNG into build/screenshots/ next to the Linux ones.
#pragma once

#include <windows.h>

#include <wincodec.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

namespace orvel::wintest {

// The pixels of `area` of the screen (32 bits each, blue-green-red, top-down).
inline std::vector<BYTE> CaptureScreen(const RECT& area) {
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  std::vector<BYTE> pixels;
  if (width <= 0 || height <= 0) return pixels;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
  ::SelectObject(memory, old);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
  bmi.bmiHeader.biWidth = width;
  bmi.bmiHeader.biHeight = -height;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  pixels.resize(static_cast<std::size_t>(width) * height * 4);
  ::GetDIBits(memory, bitmap, 0, height, pixels.data(), &bmi, DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return pixels;
}

// How many pixels of `area` on screen are dark (each of red, green and blue below 80): the
// letters of text drawn on a light face. Zero where nothing has been painted yet.
inline int CountDarkPixels(const RECT& area) {
  const std::vector<BYTE> pixels = CaptureScreen(area);
  int dark = 0;
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    if (pixels[i] < 80 && pixels[i + 1] < 80 && pixels[i + 2] < 80) ++dark;
  }
  return dark;
}

// The screen as a PNG file (through the Windows Imaging Component).
inline bool SaveScreenPng(const std::filesystem::path& path) {
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  std::vector<BYTE> pixels = CaptureScreen(RECT{left, top, left + width, top + height});
  if (pixels.empty()) return false;

  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool ok = false;
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&factory))) &&
      SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromFilename(path.wstring().c_str(), GENERIC_WRITE)) &&
      SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
      SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) &&
      SUCCEEDED(frame->Initialize(nullptr)) && SUCCEEDED(frame->SetSize(width, height)) &&
      SUCCEEDED(frame->SetPixelFormat(&format)) && format == GUID_WICPixelFormat32bppBGR &&
      SUCCEEDED(
          frame->WritePixels(height, width * 4, static_cast<UINT>(pixels.size()), pixels.data())) &&
      SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit())) {
    ok = true;
  }
  for (IUnknown* p : std::initializer_list<IUnknown*>{frame, encoder, stream, factory}) {
    if (p != nullptr) p->Release();
  }
  ::CoUninitialize();
  return ok;
}

}  // namespace orvel::wintest
