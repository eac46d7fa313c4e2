// A screenshot of the whole (virtual) screen for the Windows tests: under wine, the virtual desktop
// of the run, written as PNG into build/screenshots/ next to the Linux ones.
#pragma once

#include <windows.h>

#include <wincodec.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

namespace orvel::wintest {

// The screen as a PNG file (through the Windows Imaging Component).
inline bool SaveScreenPng(const std::filesystem::path& path) {
  // The virtual screen spans every monitor and its origin need not be (0,0), so the copy below
  // starts at the virtual screen's own corner.
  const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  // Made from the screen's context, since a new memory context holds a monochrome bitmap and would
  // yield another one.
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  // The previous object is put back before GetDIBits, which requires that the bitmap is not
  // selected into a context.
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, ::GetSystemMetrics(SM_XVIRTUALSCREEN),
           ::GetSystemMetrics(SM_YVIRTUALSCREEN), SRCCOPY);
  ::SelectObject(memory, old);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
  bmi.bmiHeader.biWidth = width;
  // A negative height asks for rows from the top down, the order WritePixels takes; a positive one
  // would turn the picture upside down.
  bmi.bmiHeader.biHeight = -height;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  // At 32 bits a row needs no padding, so its stride is width * 4: 1024x768 gives 4096 bytes a row
  // and 3145728 in all.
  std::vector<BYTE> pixels(static_cast<std::size_t>(width) * height * 4);
  ::GetDIBits(memory, bitmap, 0, height, pixels.data(), &bmi, DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);

  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool ok = false;
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  // SetPixelFormat may replace this with the nearest format the encoder supports, so it is
  // compared again before the pixels are written in this layout.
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
      SUCCEEDED(frame->WritePixels(height, width * 4, static_cast<UINT>(pixels.size()),
                                   pixels.data())) &&
      SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit())) {
    ok = true;
  }
  // Null entries belong to steps that were not reached or failed; the rest must be released before
  // CoUninitialize.
  for (IUnknown* p : std::initializer_list<IUnknown*>{frame, encoder, stream, factory}) {
    if (p != nullptr) p->Release();
  }
  ::CoUninitialize();
  return ok;
}

}  // namespace orvel::wintest
