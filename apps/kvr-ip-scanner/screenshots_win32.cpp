// Renders both Win32 windows to BMP files for the documentation (under wine on a private X
// display), with the same sample PC and rows as the Qt screenshots:
//
//   kvr-ip-scanner-screenshots DIR    ->  DIR/form3-windows.bmp, DIR/form1-windows.bmp
//
// `make screenshots-windows` turns them into the PNGs in docs/.

#include "shell_win/win_window.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/form1_controls.h"
#include "runtime/form3_controls.h"
#include "runtime/text_win.h"
#include "runtime/toolkit.h"
#include "shell_win/application_win32.h"
#include "shell_win/form_view_win32.h"

namespace {

// Shows the program's real Win32 windows with sample contents and copies their pixels from the
// screen into bitmap files. The ports given to the application answer with fixed or empty values,
// so the pictures do not depend on the PC or its network. main fills both windows through form
// views, then passes them one after the other to SaveClientArea, which raises the window, lets
// Pump handle its messages and writes the file. Since the pixels come from the screen, the window
// being saved must be visible and uncovered.
class SampleAdapters : public kvr::AdapterSource {
 public:
  // Same address, description and hardware address as in the Qt program, so the two sets of
  // pictures agree; the name has the braced GUID form of Windows adapter names.
  std::optional<std::vector<kvr::RawAdapter>> Enumerate(std::string*) override {
    kvr::RawAdapter wifi;
    wifi.name = "{5B1F4C3A-0000-4000-8000-000000000020}";
    wifi.address = "192.168.1.20";
    wifi.description = "Wireless LAN adapter";
    wifi.friendly_name = "Wi-Fi";
    wifi.hardware_address = {0x02, 0x00, 0x00, 0x00, 0x00, 0x20};
    wifi.if_type = kvr::kIfTypeWifi;
    wifi.oper_status = kvr::kOperStatusUp;
    return std::vector<kvr::RawAdapter>{wifi};
  }
};

class SampleOs : public kvr::OsFactsSource {
 public:
  kvr::OsFacts Read() override { return {6, 1, 9}; }
};

// Nothing is sent while rendering.
class NoIcmp : public kvr::IcmpEcho {
 public:
  bool Ping(uint32_t, int, int) override { return false; }
  std::vector<bool> PingAll(const std::vector<uint32_t>& a, int, int, int, int) override {
    return std::vector<bool>(a.size(), false);
  }
  std::string Method() const override { return "none"; }
};

class NoArp : public kvr::ArpResolver {
 public:
  kvr::MacBytes Resolve(uint32_t, uint32_t) override { return kvr::kMacNotFound; }
  // As many "not found" entries as addresses asked, so a caller can match them by position.
  std::vector<kvr::MacBytes> ResolveAll(const std::vector<uint32_t>& d, uint32_t, int) override {
    return std::vector<kvr::MacBytes>(d.size(), kvr::kMacNotFound);
  }
};

class NoBrowser : public kvr::UrlOpener {
 public:
  void Open(const std::string&) override {}
  void OpenPage(const std::string&) override {}
};

// Handles window messages for at least about rounds times 20 ms: 25 rounds take half a second or
// more. PeekMessageW returns at once on an empty queue, so each round ends even when nothing
// arrives.
void Pump(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(20);
  }
}

// The window's client area as it is on the screen, as a 24-bit bottom-up BMP.
bool SaveClientArea(HWND hwnd, const std::string& path) {
  // Not activated: activation runs the logic's handlers, which would change the sample texts.
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW | SWP_NOACTIVATE);
  // RDW_UPDATENOW has the window and its children painted before the call returns, instead of when
  // the queue next runs empty.
  RedrawWindow(hwnd, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // Gives messages still queued, and whatever painting they cause, time to reach the screen before
  // it is copied.
  Pump(25);
  RECT r{};
  GetClientRect(hwnd, &r);
  // A client rectangle starts at 0,0, so its right and bottom are the width and height.
  const int w = r.right;
  const int h = r.bottom;
  HDC window_dc = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(window_dc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  // A positive height means the bottom row comes first in memory, the order a BMP file uses too,
  // so the pixels can be written out unchanged.
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // The pixel memory behind bits belongs to the bitmap and is gone once the bitmap is deleted, so
  // the file is written before the cleanup.
  HBITMAP bitmap = CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bitmap);
  BitBlt(mem, 0, 0, w, h, window_dc, 0, 0, SRCCOPY);
  // GDI may batch its drawing; the copy must be finished before the program reads the pixel memory
  // itself.
  GdiFlush();
  // Each row is padded to a multiple of 4 bytes: a width of 101 needs 303 bytes, and (303 + 3)
  // with the low two bits cleared gives 304.
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
  const size_t size = stride * static_cast<size_t>(h);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  // The pixels follow the two headers directly, at 14 + 40 = 54 bytes, as a 24-bit image has no
  // colour table.
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = static_cast<DWORD>(file.bfOffBits + size);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(size));
  // The bitmap must be out of the device context before it is deleted, and the context from GetDC
  // is released, not deleted.
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(hwnd, window_dc);
  // A stream that failed to open stays failed through the writes, so this also reports a path that
  // cannot be created.
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvr-ip-scanner-screenshots DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  kvr::Platform p;
  p.loop = kvr::MakeEventLoop();
  // The clients refer to the loop, which therefore has to be made before them.
  p.scanner_tcp = kvr::MakeTcpClient(*p.loop);
  p.setup_tcp = kvr::MakeTcpClient(*p.loop);
  p.icmp = std::make_unique<NoIcmp>();
  p.arp = std::make_unique<NoArp>();
  p.adapters = std::make_unique<SampleAdapters>();
  p.os = std::make_unique<SampleOs>();
  p.url = std::make_unique<NoBrowser>();
  kvr::ApplicationWin32 application(std::move(p));

  // The list as a scan of 192.168.1.1-16 might leave it.
  kvr::FormViewWin32 scanner(application.ScannerWindow());
  struct Row {
    const char* address;
    const char* type;
    const char* location;
  };
  const Row rows[] = {{"192.168.1.31", "kVR-M410[4DI/3DO]", "Pump room"},
                      {"192.168.1.34", "kVR-M440[4DI/2AC SSR]", "Boiler"},
                      {"192.168.1.42", "HXN-720", "Rack 2"}};
  int row = 1;
  for (const Row& r : rows) {
    scanner.SetCell(kvr::form3::kDeviceGrid, 0, row, r.address);
    scanner.SetCell(kvr::form3::kDeviceGrid, 1, row, r.type);
    scanner.SetCell(kvr::form3::kDeviceGrid, 2, row, r.location);
    scanner.SetCell(kvr::form3::kDeviceGrid, 3, row, "Setup");
    ++row;
  }
  // A fixed text that must match the number of sample rows.
  scanner.SetText(kvr::form3::kDeviceCountLabel, "Get Device : 3");
  scanner.SetPanelText(kvr::form3::kStatusBar2, 0, "Scan Complete");

  // The setup page as its first activation leaves it.
  kvr::FormViewWin32 page(application.SetupWindow());
  page.SetText(kvr::form1::kDeviceLabel, "");
  page.SetText(kvr::form1::kLocationLabel, "");
  page.SetPanelText(kvr::form1::kStatusBar1, 1, "IP: 192.168.1.31");
  page.SetPanelText(kvr::form1::kStatusBar2, 0, "Local IP: 192.168.1.20");

  bool ok = SaveClientArea(application.ScannerWindow().Handle(), dir + "\\form3-windows.bmp");
  // Hidden so that it cannot lie over the setup window, whose pixels are read from the screen
  // next.
  ShowWindow(application.ScannerWindow().Handle(), SW_HIDE);
  // Saved whether or not the first file succeeded; either failure makes the exit status 1.
  ok = SaveClientArea(application.SetupWindow().Handle(), dir + "\\form1-windows.bmp") && ok;
  if (!ok) {
    std::fprintf(stderr, "kvr-ip-scanner-screenshots: cannot write to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
