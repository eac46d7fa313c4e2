// The desktop program as a user runs it, on a virtual X display (Xvfb): the window with the page,
// a call of the page answered by App, an event from the real service reaching the page, and the
// single instance. What the page shows is read from the program's text probe (ORVEL_UI_TEXT_PROBE)
// and from screenshots of the display, kept in build/screenshots/desktop-*.png.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/store.h"
#include "ipc/client.h"
#include "process/child_process.h"
#include "screen.h"
#include "shell/desktop_shell.h"
#include "support/collected_child.h"
#include "support/desktop_session_linux.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tray_menu.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using test::Box;
using test::Image;
using test::MenuItem;
using test::ReadFile;
using test::WaitUntil;

// The display and the page are looked at every 50 ms: a pane that slides in is seen once it has
// settled, as the pictures compared below expect.
constexpr std::chrono::milliseconds kLook{50};

// The processes below `pid` (the window program and WebKit's web and network processes).
std::vector<int> Descendants(int pid) {
  std::vector<int> pids{pid};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pids[i]) / "task", ec)) {
      std::ifstream children(task.path() / "children");
      int child = 0;
      while (children >> child) pids.push_back(child);
    }
  }
  pids.erase(pids.begin());
  return pids;
}

std::string Names(const std::vector<int>& pids) {
  std::string names;
  for (int pid : pids) {
    std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + "(" + std::to_string(pid) + ") ";
  }
  return names;
}

// A child process with its standard error collected; a failed start fails the test.
class Child : public test::CollectedChild {
 public:
  Child(fs::path executable, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env, fs::path working_dir)
      : CollectedChild(std::move(executable), std::move(args), std::move(env),
                       std::move(working_dir)) {
    EXPECT_TRUE(Started()) << StartError();
  }
};

// The virtual display: a black screen on which the only thing drawn is the program's window.
class VirtualDisplay {
 public:
  VirtualDisplay(const fs::path& xvfb, const fs::path& dir) : xvfb_(xvfb, dir) {
    if (xvfb_.Ready()) screen_ = test::Screen::Open(xvfb_.Name());
  }
  ~VirtualDisplay() { screen_.reset(); }

  bool Ready() const { return screen_ != nullptr; }
  const std::string& Name() const { return xvfb_.Name(); }
  std::string XvfbStderr() { return xvfb_.Stderr(); }

  Image Screenshot() { return screen_->Capture(); }
  void Click(int x, int y) { screen_->Click(x, y); }
  test::Screen& screen() { return *screen_; }

 private:
  test::Xvfb xvfb_;
  std::unique_ptr<test::Screen> screen_;
};

// The program's window, as nothing else is drawn on the black screen.
std::optional<Box> WindowBox(const Image& image) { return test::NonBlackBox(image); }

// Saves the window's part of the picture (the whole picture when there is no window) under
// build/screenshots.
void SavePng(const Image& image, const std::string& name) {
  const fs::path dir = ORVEL_SCREENSHOT_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  Box box{0, 0, image.width, image.height};
  if (auto window = WindowBox(image)) box = *window;
  if (auto failure = test::SavePng(image, box, dir / name)) {
    ADD_FAILURE() << "save " << (dir / name) << ": " << *failure;
  }
}

// Pixels close to the colour (r, g, b).
int CountColour(const Image& image, int r, int g, int b) {
  int count = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* p = image.At(x, y);
      if (std::abs(p[0] - r) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[2] - b) <= 8) ++count;
    }
  }
  return count;
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = test::FindProgram("Xvfb");
    if (!xvfb)
      GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb): no display to test on";
    for (const char* sub : {"data", "home", "runtime", "work/bin", "x"}) {
      fs::create_directories(root_ / sub);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    display_ = std::make_unique<VirtualDisplay>(*xvfb, root_ / "x");
    ASSERT_TRUE(display_->Ready()) << "Xvfb did not start: " << display_->XvfbStderr();
  }

  void TearDown() override {
    programs_.clear();
    if (service_ && service_->Running()) {
      service_->Interrupt();  // its stop sequence ends the engine and the proxy
      (void)service_->WaitExit(30s);
    }
    service_.reset();
    bus_.reset();
    display_.reset();
  }

  fs::path DataDir() const { return root_ / "data"; }
  fs::path Probe(int index) const { return root_ / ("probe-" + std::to_string(index) + ".txt"); }
  std::string UiLog() const { return ReadFile(DataDir() / "logs" / "ui.log"); }

  // The page has been seen before, so the main screen comes first.
  void SeedWelcomeSeen() {
    auto store = config::Store::NewStoreWithDir(DataDir());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->Write("has_seen_welcome", "1"));
  }

  void StartSessionBus() {
    auto dbus = test::FindProgram("dbus-daemon");
    if (!dbus)
      GTEST_SKIP() << "dbus-daemon is not installed: no session bus for the single instance";
    bus_ = std::make_unique<test::SessionBus>(*dbus, root_);
    ASSERT_TRUE(bus_->Ready()) << "dbus-daemon did not start";
  }

  // Starts orvel-vpn; its page's text goes to Probe(index).
  Child& StartProgram(std::vector<std::string> args = {}, const std::string& language = "en_US") {
    const int index = static_cast<int>(programs_.size());
    std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", display_->Name()},
        {"ORVEL_DATA_DIR", DataDir().string()},
        {"ORVEL_UI_TEXT_PROBE", Probe(index).string()},
        {"HOME", (root_ / "home").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
        {"XDG_CACHE_HOME", (root_ / "home/.cache").string()},
        {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
        {"LANGUAGE", language},
        {"LC_ALL", "C.UTF-8"},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        // Without a bus of our own, no bus at all (and no attempt to start one).
        {"DBUS_SESSION_BUS_ADDRESS",
         bus_ ? bus_->Address() : "unix:path=" + (root_ / "no-bus").string()},
        // Never the machine's systemd: an installed service must not be started by a test.
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-system-bus").string()},
    };
#if defined(__SANITIZE_ADDRESS__)
    // The toolkit's libraries keep caches until exit; full malloc stacks let the suppressions
    // name where an allocation came from.
    env.emplace_back("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
    env.emplace_back("LSAN_OPTIONS", "suppressions=" ORVEL_LSAN_SUPPRESSIONS);
#endif
    programs_.push_back(
        std::make_unique<Child>(program_binary_, std::move(args), std::move(env), root_ / "work"));
    return *programs_.back();
  }

  // Waits until the page of program `index` shows `text`.
  bool WaitForText(int index, const std::string& text, std::chrono::milliseconds limit = 60s) {
    return WaitUntil([&] { return ReadFile(Probe(index)).find(text) != std::string::npos; }, limit,
                     kLook);
  }

  std::string Diagnostics(int index) {
    return "page text:\n" + ReadFile(Probe(index)) + "\nui.log:\n" + UiLog() + "\nstderr:\n" +
           programs_.at(index)->Stderr();
  }

  // Waits until the display shows a window of the program's size with the page painted in it
  // (white text on it) and at rest (two pictures in a row alike); its picture.
  std::optional<Image> WaitForWindow(std::chrono::milliseconds limit = 20s) {
    std::optional<Image> shown;
    std::optional<Image> previous;
    WaitUntil(
        [&] {
          Image image = display_->Screenshot();
          auto box = WindowBox(image);
          const bool painted = box && box->width == 420 && box->height == 680 &&
                               CountColour(image, 255, 255, 255) > 300;
          const bool still = painted && previous && previous->rgb == image.rgb;
          previous = painted ? std::optional<Image>(image) : std::nullopt;
          if (still) {
            window_ = *box;
            shown = std::move(image);
          }
          return still;
        },
        limit, kLook);
    return shown;
  }

  // What the display shows now, for a failed wait: the shown windows, the painted part and its
  // white pixels; the picture is saved as `name`.
  std::string DisplayDiagnostics(const std::string& name) {
    Image image = display_->Screenshot();
    std::string text = "shown windows:";
    for (const Box& box : display_->screen().MappedWindows()) {
      text += " " + std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
              std::to_string(box.x) + "+" + std::to_string(box.y);
    }
    if (auto box = WindowBox(image)) {
      text += "; painted " + std::to_string(box->width) + "x" + std::to_string(box->height);
    } else {
      text += "; nothing painted";
    }
    text += "; white pixels " + std::to_string(CountColour(image, 255, 255, 255));
    SavePng(image, name);
    return text + " (picture: " + name + ")";
  }

  // A click into the window at (x, y) of the window; the window must have been seen.
  void ClickWindow(int x, int y) {
    ASSERT_GT(window_.width, 0);
    display_->Click(window_.x + x, window_.y + y);
  }

  // Ends the program as the session does (SIGTERM) and checks that it ends cleanly.
  void Terminate(int index) {
    Child& program = *programs_.at(index);
    program.Interrupt();
    auto code = program.WaitExit(30s);
    ASSERT_TRUE(code.has_value()) << "orvel-vpn did not end on SIGTERM";
    EXPECT_EQ(*code, 0) << program.Stderr();
  }

  // The real service with the stand-in engine and proxy, on the same data directory.
  std::unique_ptr<ipc::Client> StartService() {
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelRouting",
                       root_ / "work/bin/OrvelRouting");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelBypass", root_ / "work/bin/OrvelBypass");
    service_ =
        std::make_unique<Child>(ORVEL_SERVICE_BINARY, std::vector<std::string>{"run"},
                                std::vector<std::pair<std::string, std::string>>{
                                    {"ORVEL_DATA_DIR", DataDir().string()}, {"NOTIFY_SOCKET", ""}},
                                root_ / "work");
    return test::DiscoverService(DataDir(), 20s);
  }

  test::TempDir scratch_{"desktop"};  // first: removed after everything that runs in it
  fs::path root_ = scratch_.path();
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<test::SessionBus> bus_;
  std::unique_ptr<Child> service_;
  std::vector<std::unique_ptr<Child>> programs_;
  fs::path program_binary_ = ORVEL_VPN_BINARY;  // what StartProgram starts
  Box window_;
};

constexpr unsigned char kBackground[3] = {15, 20, 16};

TEST_F(DesktopProgramTest, FirstStartShowsTheWelcomeInAWindowOfItsOwn) {
  StartProgram();
  ASSERT_TRUE(WaitForText(0, "Welcome to Orvel")) << Diagnostics(0);
  EXPECT_TRUE(WaitForText(0, "Enter the Orvel", 5s)) << Diagnostics(0);
  auto image = WaitForWindow();
  ASSERT_TRUE(image.has_value()) << "no 420x680 window on the display";
  SavePng(*image, "desktop-welcome.png");
  // The window's corner shows the page's background colour.
  const Box box = *WindowBox(*image);
  const unsigned char* corner = image->At(box.x + 2, box.y + 2);
  EXPECT_EQ(std::vector<int>(corner, corner + 3), std::vector<int>(kBackground, kBackground + 3));

  const std::string log = UiLog();
  EXPECT_NE(log.find("OrvelVPN UI v0.2.2 starting (Linux "), std::string::npos) << log;
  // No service in this test: the program says so and opens the window all the same.
  EXPECT_NE(log.find("Service not found: "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to start service via SCM: systemd connect: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Startup"), std::string::npos);

  Terminate(0);
  EXPECT_NE(UiLog().find("\tShutdown"), std::string::npos) << UiLog();
}

TEST_F(DesktopProgramTest, PageShowsTheVersionThatAppAnswers) {
  SeedWelcomeSeen();
  StartProgram({"--unknown", "extra"});  // other arguments change nothing
  ASSERT_TRUE(WaitForText(0, "Not Connected")) << Diagnostics(0);
  // The settings pane asks GetVersion when it is made; App's answer is what the page shows.
  ASSERT_TRUE(WaitForText(0, "v0.2.2", 10s)) << Diagnostics(0);
  auto image = WaitForWindow();
  ASSERT_TRUE(image.has_value()) << "no 420x680 window on the display";
  SavePng(*image, "desktop-main.png");
  // The settings button (top right) slides the settings pane in, with the version at its foot.
  ClickWindow(388, 30);
  ASSERT_TRUE(WaitForText(0, "SETTINGS", 10s)) << Diagnostics(0);
  std::optional<Image> settings;
  WaitUntil(
      [&] {
        settings = WaitForWindow(5s);
        return settings && settings->rgb != image->rgb;
      },
      15s, kLook);
  ASSERT_TRUE(settings && settings->rgb != image->rgb) << "the settings pane did not come in";
  SavePng(*settings, "desktop-settings.png");
  Terminate(0);
}

// The real program with a test page whose frames (one of the page's own origin, one sandboxed) try
// to call App in every way a frame could: the script message handler, a channel of their own, and
// a message to the top document's channel. None of it reaches App or is answered, each attempt
// that reached the top document is logged, and the top document's own call is answered.
class DesktopBridgeSecurityTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    DesktopProgramTest::SetUp();
    program_binary_ = ORVEL_VPN_FRAME_PAGE_BINARY;
  }
};

TEST_F(DesktopBridgeSecurityTest, CallsFromFramesAreRefused) {
  SeedWelcomeSeen();
  StartProgram();
  // Both frames have tried (only the message to the top document was there to try), and the top
  // document's own call came back.
  ASSERT_TRUE(WaitForText(0, "answered [1] frames [same:relay sandboxed:relay]")) << Diagnostics(0);
  // Nothing later: the frames' attempts were all handled before the top document's call.
  std::this_thread::sleep_for(1s);
  EXPECT_NE(ReadFile(Probe(0)).find("answered [1] frames"), std::string::npos) << Diagnostics(0);

  auto store = config::Store::NewStoreWithDir(DataDir());
  ASSERT_TRUE(store) << store.error().message();
  auto read = (*store)->ReadPlaintext("custom_bypass_domains");
  ASSERT_TRUE(read) << read.error().message() << "\n" << Diagnostics(0);
  const std::string domains = *read;
  EXPECT_NE(domains.find("main.example"), std::string::npos) << domains;
  for (const char* frame : {"same-", "sandboxed-"}) {
    EXPECT_EQ(domains.find(frame), std::string::npos) << domains;
  }
  const std::string log = UiLog();
  EXPECT_NE(log.find("bridge: refused a call from a frame (origin orvel://app)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("bridge: refused a call from a frame (origin null)"), std::string::npos)
      << log;
  Terminate(0);
}

TEST_F(DesktopProgramTest, RussianLocaleGivesTheRussianPage) {
  SeedWelcomeSeen();
  StartProgram({}, "ru_RU.UTF-8");
  ASSERT_TRUE(WaitForText(0, "Не подключено")) << Diagnostics(0);
  Terminate(0);
}

TEST_F(DesktopProgramTest, ServiceStateReachesThePageAsAnEvent) {
  SeedWelcomeSeen();
  auto client = StartService();
  ASSERT_NE(client, nullptr) << "the service did not publish service.json";
  StartProgram();
  ASSERT_TRUE(WaitForText(0, "Not Connected")) << Diagnostics(0);

  ASSERT_TRUE(WaitForWindow().has_value()) << "no 420x680 window on the display";

  // The user presses the connect button: the page calls Connect, App asks the service, and the
  // service's status comes back through the status stream as "state:changed".
  ClickWindow(210, 303);
  ASSERT_TRUE(WaitForText(0, "You're in the Orvel", 30s)) << Diagnostics(0);
  // The connect ring turns green (#52BE80).
  std::optional<Image> image;
  WaitUntil(
      [&] {
        image = display_->Screenshot();
        return CountColour(*image, 0x52, 0xBE, 0x80) > 200;
      },
      10s, kLook);
  EXPECT_GT(CountColour(*image, 0x52, 0xBE, 0x80), 200);
  SavePng(*image, "desktop-connected.png");

  // Disconnect behind the window's back: only the event tells the page.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto disconnected = client->Disconnect(ctx);
  ASSERT_TRUE(disconnected) << disconnected.error().message();
  EXPECT_TRUE(WaitForText(0, "Not Connected", 30s)) << Diagnostics(0);

  Terminate(0);
  const std::string log = UiLog();
  EXPECT_EQ(log.find("Service not found"), std::string::npos) << log;
  EXPECT_NE(log.find("Starting status stream"), std::string::npos) << log;
  EXPECT_NE(log.find("Connect requested"), std::string::npos) << log;
  EXPECT_NE(log.find("Connect RPC succeeded"), std::string::npos) << log;
  // Quitting the window leaves the service running.
  EXPECT_TRUE(service_->Running());
  EXPECT_TRUE(client->Shutdown(ctx));
  EXPECT_EQ(service_->WaitExit(30s), 0);
}

TEST_F(DesktopProgramTest, SecondStartShowsTheHiddenWindowAndEnds) {
  StartSessionBus();
  SeedWelcomeSeen();
  // "--minimized" anywhere among the arguments starts hidden: the tray comes up, and neither the
  // window nor its web processes are started.
  Child& first = StartProgram({"--verbose", "--minimized"});
  std::string error;
  auto tray = test::TrayMenu::Connect(bus_->Address(), &error);
  ASSERT_NE(tray, nullptr) << error;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto owner = tray->Owner("example.orvelvpn.desktop");
        return owner && !tray->Items(*owner).empty();
      },
      60s, kLook))
      << Diagnostics(0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(WindowBox(display_->Screenshot()).has_value()) << "the window is shown";
  EXPECT_EQ(Names(Descendants(first.Pid())), "");
  EXPECT_EQ(UiLog().find("GetStatus"), std::string::npos) << "a page was loaded";

  Child& second = StartProgram();
  const auto code = second.WaitExit(30s);
  ASSERT_TRUE(code.has_value()) << "the second instance did not end: " << Diagnostics(1);
  EXPECT_EQ(*code, 0) << second.Stderr();
  auto image = WaitForWindow();
  ASSERT_TRUE(image.has_value()) << "the second start did not show the window: "
                                 << DisplayDiagnostics("desktop-second-start-failed.png") << "\n"
                                 << Diagnostics(0);
  EXPECT_TRUE(WaitForText(0, "Not Connected", 10s)) << Diagnostics(0);
  SavePng(display_->Screenshot(), "desktop-second-start.png");
  const std::string log = UiLog();
  EXPECT_NE(log.find("Orvel VPN is already running: showing its window"), std::string::npos) << log;
  EXPECT_NE(log.find("Second instance started: showing the window"), std::string::npos) << log;
  EXPECT_TRUE(programs_.at(0)->Running());
  Terminate(0);
}

// The tray's menu, used as a panel uses it (over the session bus): connect and disconnect, close
// and show the window, quit while connected (answered No), and quit, which stops the service too.
TEST_F(DesktopProgramTest, TrayMenuDrivesTheProgramAndTheService) {
  StartSessionBus();
  SeedWelcomeSeen();
  auto client = StartService();
  ASSERT_NE(client, nullptr) << "the service did not publish service.json";
  StartProgram();
  ASSERT_TRUE(WaitForText(0, "Not Connected")) << Diagnostics(0);
  auto window = WaitForWindow();
  ASSERT_TRUE(window.has_value()) << "no 420x680 window on the display";

  std::string error;
  auto bus = test::TrayMenu::Connect(bus_->Address(), &error);
  ASSERT_NE(bus, nullptr) << error;
  const auto owner = bus->Owner("example.orvelvpn.desktop");
  ASSERT_TRUE(owner.has_value()) << "the program holds no name on the session bus";
  auto labels = [&] {
    std::string joined;
    for (const MenuItem& item : bus->Items(*owner)) {
      joined += item.separator ? "-" : item.label + (item.enabled ? "" : "(disabled)");
      joined += " ";
    }
    return joined;
  };
  auto icon = [&] { return bus->ItemProperty(*owner, "IconName").value_or("?"); };
  ASSERT_TRUE(WaitUntil([&] { return labels() == "Show - Connect - Quit "; }, 10s, kLook))
      << labels();
  EXPECT_EQ(icon(), "orvel-vpn-tray");
  EXPECT_EQ(bus->ItemProperty(*owner, "Title"), "Orvel VPN");

  // Connect from the menu: the page, the item and the icon follow the state.
  ASSERT_TRUE(bus->Click(*owner, "Connect"));
  ASSERT_TRUE(WaitForText(0, "You're in the Orvel", 30s)) << Diagnostics(0);
  EXPECT_TRUE(WaitUntil([&] { return labels() == "Show - Disconnect - Quit "; }, 10s, kLook))
      << labels();
  EXPECT_TRUE(WaitUntil([&] { return icon() == "orvel-vpn-tray-connected"; }, 10s, kLook))
      << icon();

  // Closing the window hides it; the menu's Show brings it back.
  ASSERT_TRUE(display_->screen().CloseWindow(window_));
  EXPECT_TRUE(WaitUntil([&] { return display_->screen().MappedWindows().empty(); }, 10s, kLook));
  EXPECT_TRUE(programs_.at(0)->Running());
  ASSERT_TRUE(bus->Click(*owner, "Show"));
  EXPECT_TRUE(WaitForWindow().has_value()) << "Show did not bring the window back";

  // Quit while connected asks first; the default answer (Return) is No and nothing changes.
  ASSERT_TRUE(bus->Click(*owner, "Quit"));
  ASSERT_TRUE(WaitUntil([&] { return display_->screen().MappedWindows().size() == 2; }, 10s, kLook))
      << "no question was shown";
  std::this_thread::sleep_for(500ms);
  SavePng(display_->Screenshot(), "desktop-quit-question.png");
  display_->screen().PressKey("Return");
  EXPECT_TRUE(WaitUntil([&] { return display_->screen().MappedWindows().size() == 1; }, 10s, kLook))
      << "the question stayed";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(programs_.at(0)->Running());
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(UiLog().find("ShutdownService"), std::string::npos) << UiLog();
  EXPECT_TRUE(WaitForText(0, "You're in the Orvel", 1s));

  // Disconnect from the menu.
  ASSERT_TRUE(bus->Click(*owner, "Disconnect"));
  ASSERT_TRUE(WaitForText(0, "Not Connected", 30s)) << Diagnostics(0);
  EXPECT_TRUE(WaitUntil([&] { return labels() == "Show - Connect - Quit "; }, 10s, kLook))
      << labels();
  EXPECT_TRUE(WaitUntil([&] { return icon() == "orvel-vpn-tray"; }, 10s, kLook)) << icon();

  // Quit while idle: no question; the service is asked to stop, and the program ends.
  ASSERT_TRUE(bus->Click(*owner, "Quit"));
  const auto code = programs_.at(0)->WaitExit(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end: " << Diagnostics(0);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(service_->WaitExit(30s), 0);
  const std::string log = UiLog();
  EXPECT_NE(log.find("ShutdownService: service acknowledged shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("\tShutdown"), std::string::npos) << log;
}

// The window's web view lives only while the window is shown. Closed, the window's processes
// (the window program with WebKit's web and network processes) end after the grace period while
// the tray and App go on; a state change of the service meanwhile reaches App and the tray. Shown
// again from the tray, the page comes back on the screen it was on, with the current state.
TEST_F(DesktopProgramTest, HiddenWindowEndsItsProcessesAndComesBackAsItWas) {
  StartSessionBus();
  SeedWelcomeSeen();
  auto client = StartService();
  ASSERT_NE(client, nullptr) << "the service did not publish service.json";
  Child& program = StartProgram();
  ASSERT_TRUE(WaitForText(0, "Not Connected")) << Diagnostics(0);
  auto main_screen = WaitForWindow();
  ASSERT_TRUE(main_screen.has_value());
  ClickWindow(388, 30);  // settings
  std::optional<Image> settings;
  ASSERT_TRUE(WaitUntil(
      [&] {
        settings = WaitForWindow(5s);
        return settings && settings->rgb != main_screen->rgb;
      },
      15s, kLook))
      << "the settings pane did not come in";
  std::vector<int> shown = Descendants(program.Pid());
  ASSERT_GE(shown.size(), 3u) << Names(shown);  // the window, its web and network processes

  std::string error;
  auto tray = test::TrayMenu::Connect(bus_->Address(), &error);
  ASSERT_NE(tray, nullptr) << error;
  const auto owner = tray->Owner("example.orvelvpn.desktop");
  ASSERT_TRUE(owner.has_value());

  // Closed: hidden at once, every process below the program gone after the grace period.
  ASSERT_TRUE(display_->screen().CloseWindow(window_));
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return display_->screen().MappedWindows().empty(); }, 10s, kLook));
  ASSERT_TRUE(WaitUntil([&] { return Descendants(program.Pid()).empty(); },
                        shell::kWebViewGracePeriod + 20s, kLook))
      << "left running: " << Names(Descendants(program.Pid()));
  EXPECT_GE(std::chrono::steady_clock::now() - closed, shell::kWebViewGracePeriod - 500ms)
      << "the window's processes ended before the grace period";
  for (int pid : shown) EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));
  EXPECT_TRUE(program.Running());

  // Hidden: the tunnel comes up behind the window's back; App and the tray follow.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto connected = client->ConnectVPN(ctx);
  ASSERT_TRUE(connected && connected->success);
  auto labels = [&] {
    std::string joined;
    for (const MenuItem& item : tray->Items(*owner)) joined += item.label + " ";
    return joined;
  };
  ASSERT_TRUE(WaitUntil([&] { return labels() == "Show  Disconnect  Quit "; }, 20s, kLook))
      << labels();
  EXPECT_TRUE(Descendants(program.Pid()).empty()) << Names(Descendants(program.Pid()));

  // Shown: a new page, on the settings screen, with the running state.
  fs::remove(Probe(0));
  ASSERT_TRUE(tray->Click(*owner, "Show"));
  ASSERT_TRUE(WaitForText(0, "You're in the Orvel", 30s)) << Diagnostics(0);
  auto back = WaitForWindow();
  ASSERT_TRUE(back.has_value()) << DisplayDiagnostics("desktop-shown-again-failed.png");
  SavePng(*back, "desktop-shown-again.png");
  // The settings screen's header and rows; the strategy card below them follows the connection
  // (the strategy in use), which came up meanwhile.
  const auto top = [](const Image& image) {
    const int rows = std::min(image.height, 350);
    return std::vector<unsigned char>(image.rgb.begin(), image.rgb.begin() + rows * image.width * 3);
  };
  EXPECT_TRUE(back->width == settings->width && top(*back) == top(*settings))
      << "the window did not come back on the settings screen";
  ASSERT_FALSE(Descendants(program.Pid()).empty());

  // Closed and shown again within the grace period: the same window process, no new page.
  const std::vector<int> before = Descendants(program.Pid());
  ASSERT_TRUE(display_->screen().CloseWindow(window_));
  ASSERT_TRUE(WaitUntil([&] { return display_->screen().MappedWindows().empty(); }, 10s, kLook));
  ASSERT_TRUE(tray->Click(*owner, "Show"));
  ASSERT_TRUE(WaitForWindow().has_value());
  EXPECT_EQ(Descendants(program.Pid()).front(), before.front());

  ASSERT_TRUE(client->Disconnect(ctx));
  ASSERT_TRUE(WaitForText(0, "Not Connected", 30s)) << Diagnostics(0);
  Terminate(0);
  EXPECT_EQ(UiLog().find("the window ended unexpectedly"), std::string::npos) << UiLog();
}

// Quit from the tray while the window is hidden (here: never shown, started with "--minimized"):
// the program ends cleanly and stops the service, and no window was started for it.
TEST_F(DesktopProgramTest, QuitWhileHidden) {
  StartSessionBus();
  SeedWelcomeSeen();
  auto client = StartService();
  ASSERT_NE(client, nullptr) << "the service did not publish service.json";
  Child& program = StartProgram({"--minimized"});
  std::string error;
  auto tray = test::TrayMenu::Connect(bus_->Address(), &error);
  ASSERT_NE(tray, nullptr) << error;
  std::optional<std::string> owner;
  ASSERT_TRUE(WaitUntil(
      [&] {
        owner = tray->Owner("example.orvelvpn.desktop");
        return owner && !tray->Items(*owner).empty();
      },
      60s, kLook))
      << Diagnostics(0);
  EXPECT_TRUE(Descendants(program.Pid()).empty()) << Names(Descendants(program.Pid()));
  ASSERT_TRUE(tray->Click(*owner, "Quit"));
  const auto code = program.WaitExit(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end: " << Diagnostics(0);
  EXPECT_EQ(*code, 0) << program.Stderr();
  EXPECT_EQ(service_->WaitExit(30s), 0);
  EXPECT_TRUE(display_->screen().MappedWindows().empty());
  EXPECT_NE(UiLog().find("ShutdownService: service acknowledged shutdown"), std::string::npos)
      << UiLog();
}

// Export logs from the settings pane: the save dialog proposes the archive in the Downloads
// folder, Return accepts it, App writes it, and the page reports it.
TEST_F(DesktopProgramTest, ExportLogsThroughTheSaveDialog) {
  SeedWelcomeSeen();
  const fs::path downloads = root_ / "home" / "Downloads";
  fs::create_directories(downloads);
  StartProgram();
  ASSERT_TRUE(WaitForText(0, "Not Connected")) << Diagnostics(0);
  auto main_screen = WaitForWindow();
  ASSERT_TRUE(main_screen.has_value());
  EXPECT_EQ(display_->screen().WindowTitles(), std::vector<std::string>{"Orvel VPN"});
  ClickWindow(388, 30);  // settings
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto shown = WaitForWindow(5s);
        return shown && shown->rgb != main_screen->rgb;
      },
      15s, kLook));
  ClickWindow(210, 268);  // "Export logs"
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto titles = display_->screen().WindowTitles();
        return std::find(titles.begin(), titles.end(), "Save logs") != titles.end();
      },
      20s, kLook))
      << "no save dialog";
  std::this_thread::sleep_for(1s);
  SavePng(display_->Screenshot(), "desktop-save-dialog.png");
  display_->screen().PressKey("Return");
  ASSERT_TRUE(WaitForText(0, "Logs saved", 30s)) << Diagnostics(0);
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(downloads)) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].extension(), ".zip");
  EXPECT_GT(fs::file_size(archives[0]), 0u);
  EXPECT_NE(UiLog().find("Logs exported to " + archives[0].string()), std::string::npos) << UiLog();
  Terminate(0);
}

// What ends the program at once: no store (the data directory cannot be made) and no display.
TEST(DesktopProgramStartTest, FailuresBeforeTheWindowEndWithStatusOne) {
  const test::TempDir scratch("desktop");
  const fs::path root = scratch.path();
  const fs::path not_a_dir = root / "file";
  std::ofstream(not_a_dir) << "x";
  const struct {
    std::string data_dir;
    std::string display;
    std::string want_stderr;
  } cases[] = {
      {(not_a_dir / "data").string(), ":0", "config store: "},
      {(root / "data").string(), "", "fatal: cannot open display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_stderr);
    Child program(ORVEL_VPN_BINARY, {},
                  {{"ORVEL_DATA_DIR", c.data_dir},
                   {"DISPLAY", c.display},
                   {"WAYLAND_DISPLAY", ""},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
                   {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}},
                  root);
    const auto code = program.WaitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(program.Stderr().find(c.want_stderr), std::string::npos) << program.Stderr();
  }
}

}  // namespace
}  // namespace orvel
