#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "ipc/client.h"
#include "ipc/state.h"
#include "process/child_process.h"
#include "support/collected_child.h"
#include "support/discover_service.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace orvel {
namespace {

using test::ReadFile;
using test::WaitUntil;

// The pids of the outside programs (engine and proxy) whose parent is `parent`.
std::vector<int> ChildrenOf(int parent) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit names in /proc are processes; "self" or "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so an unreadable entry is skipped and
    // is no error.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last ')'. In "812 (OrvelRouting) S 790 ...", close + 2 steps over ") "
    // and the stream then reads state 'S' and parent 790.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    // A zombie has already ended and is only waiting to be collected, so it does not count as
    // running. Linux cuts this name to 15 characters; both names here are shorter and can be
    // compared whole.
    if (ppid == parent && state != 'Z' && (comm == "OrvelRouting" || comm == "OrvelBypass")) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// An exit code of -1 means that the program did not end within the limit.
struct Outcome {
  int exit_code = -1;
  std::string stderr_text;
};

// Runs the service program with `args` in a fresh data directory and waits for it to end.
class ServiceProgram {
 public:
  explicit ServiceProgram(std::vector<std::string> args) {
    fs::create_directories(root_ / "work" / "bin");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelRouting",
                       root_ / "work/bin/OrvelRouting");
    fs::create_symlink(fs::path(ORVEL_STANDIN_DIR) / "OrvelBypass", root_ / "work/bin/OrvelBypass");
    process::Options options;
    options.executable = ORVEL_SERVICE_BINARY;
    options.args = std::move(args);
    options.working_dir = root_ / "work";
    options.extra_env = {{"ORVEL_DATA_DIR", DataDir().string()},
                         {"NOTIFY_SOCKET", ""},
                         {"ORVEL_STANDIN_CONFIG_COPY", (root_ / "engine.json").string()}};
    child_ = std::make_unique<test::CollectedChild>(std::move(options));
    EXPECT_TRUE(child_->Started()) << child_->StartError();
  }
  // The child goes first, while the directory it works in still exists.
  ~ServiceProgram() { child_.reset(); }

  fs::path DataDir() const { return root_ / "data"; }
  int Pid() const { return child_->Pid(); }

  // Running out of time is recorded as a failure but does not throw or abort: the caller still
  // gets an Outcome, with -1 and the standard error collected so far.
  Outcome Wait(std::chrono::milliseconds limit = 30s) {
    const auto code = child_->WaitExit(limit);
    EXPECT_TRUE(code) << "the service program did not end";
    return {code.value_or(-1), child_->Stderr()};
  }

  std::unique_ptr<ipc::Client> Discover() { return test::DiscoverService(DataDir(), 20s); }

  // The control API secret of the engine's configuration (as the stand-in received it).
  std::string EngineSecret() {
    // Gives an empty string as long as the copy holds no secret, so callers must connect first and
    // check the result. The match takes lower-case hex digits only.
    std::smatch m;
    const std::string config = ReadFile(root_ / "engine.json");
    if (!std::regex_search(config, m, std::regex(R"re("secret"\s*:\s*"([0-9a-f]+)")re"))) return "";
    return m[1];
  }

  // The file is read anew at each call, which lets WaitUntil poll it for a line that is still to
  // come.
  std::string Log(const std::string& component) {
    return ReadFile(DataDir() / "logs" / (component + ".log"));
  }

 private:
  // The order of these members matters: root_ is initialised from scratch_, and members are
  // destroyed in reverse, so the child is gone before its directory is.
  test::TempDir scratch_{"svc"};
  fs::path root_ = scratch_.path();
  std::unique_ptr<test::CollectedChild> child_;
};

// Wrong commands end with 1, wrong flags with 2 and a request for help with 0. Flags are judged
// before the command, so "-h run" prints the usage and starts nothing, and a flag given with two
// dashes is reported with one.
TEST(ServiceProgramTest, CommandLineTable) {
  const struct {
    std::vector<std::string> args;
    int want_code;
    std::string want_stderr;
  } cases[] = {
      {{}, 1, "Service error: "},
      {{"foo"}, 1, "Unknown command: foo\nUsage: orvel-service [run]\n"},
      {{"foo", "run"}, 1, "Unknown command: foo\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--verbose", "run"}, 2, "flag provided but not defined: -verbose\n"},
      {{"--help"}, 0, "Usage of orvel-service:\n"},
      {{"-h", "run"}, 0, "Usage of orvel-service:\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE("args: " + joined);
    ServiceProgram program(c.args);
    const Outcome outcome = program.Wait(10s);
    EXPECT_EQ(outcome.exit_code, c.want_code);
    // rfind from position 0 can match only at the very start, so this is a prefix test; whatever
    // follows the expected text is left open.
    EXPECT_EQ(outcome.stderr_text.rfind(c.want_stderr, 0), 0u) << outcome.stderr_text;
  }
}

// Waits for the next status snapshot with state `want`.
bool AwaitState(ipc::StatusStream& stream, State want, std::vector<State>* seen) {
  // Each state read is appended to `seen`, the wanted one included, so a caller can check the
  // order. The limit of ten snapshots ends the wait when other states keep coming; a stream that
  // ends or fails gives false at once. Recv itself has no time limit here.
  for (int i = 0; i < 10; ++i) {
    auto update = stream.Recv();
    if (!update) return false;
    seen->push_back(update->State);
    if (update->State == want) return true;
  }
  return false;
}

// The Clash API port of the running engine, from the routing engine manager's log.
int ClashPort(const std::string& singbox_log) {
  std::smatch m;
  std::string last;
  std::regex re("clashAPI=([0-9]+)");
  // The last match wins, because the log gains a line with each engine start: after
  // "clashAPI=41000" and then "clashAPI=41007" the result is 41007. A log without a match gives 0,
  // which callers treat as no engine.
  for (auto it = std::sregex_iterator(singbox_log.begin(), singbox_log.end(), re);
       it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last.empty() ? 0 : std::stoi(last);
}

// What the stand-in engine's selector `tag` points at now (its control API on `port`, which wants
// the configuration's `secret`).
std::string SelectorNow(int port, const std::string& tag, const std::string& secret) {
  // A shell runs this line and nothing in it is escaped. That works because the secret is made of
  // hex digits and the tags of letters and hyphens; keep to such values when adding a call.
  const std::string cmd = "curl -s --max-time 5 -H 'Authorization: Bearer " + secret +
                          "' http://127.0.0.1:" + std::to_string(port) + "/proxies/" + tag;
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string body;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe)) body += buf;
  // If the pipe could not be opened, or curl got no answer in its five seconds, the body has no
  // "now" field and the result is empty, which fails the caller's comparison.
  if (pipe) pclose(pipe);
  std::smatch m;
  if (std::regex_search(body, m, std::regex("\"now\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

TEST(ServiceProgramTest, ConnectFullTunnelDisconnectAndShutdownOverTheControlChannel) {
  // The extra argument shows that words after "run" do not keep the service from starting.
  ServiceProgram program({"run", "extra"});
  auto client = program.Discover();
  ASSERT_NE(client, nullptr) << "no service.json";
  EXPECT_TRUE(fs::exists(program.DataDir() / "service.json"));

  auto status = client->StreamStatus(Context::Background());
  ASSERT_TRUE(status);
  // The stream begins with the state of the moment. Reading that idle snapshot here, before the
  // connect, means that the first one AwaitState sees later belongs to the start.
  auto first = (*status)->Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, State::kIdle);

  // The stream has a deadline of its own: an entry that never comes fails the test instead of
  // holding it until the run's limit.
  auto [logs_ctx, logs_cancel] = WithTimeout(Context::Background(), 60s);
  auto logs = client->StreamLogs(logs_ctx);
  ASSERT_TRUE(logs);
  // The server subscribes right after it logs the stream's start; the connect below logs its steps
  // well after that, so the stream has entries to deliver.
  ASSERT_TRUE(WaitUntil(
      [&] { return program.Log("grpc").find("StreamLogs started") != std::string::npos; }, 30s))
      << program.Log("grpc");

  // One deadline covers all the calls that follow, from the connect to the shutdown.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto connected = client->ConnectVPN(ctx);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(connected->success) << connected->error_message;
  std::vector<State> seen;
  EXPECT_TRUE(AwaitState(**status, State::kRunning, &seen));
  EXPECT_EQ(seen.front(), State::kStarting);  // starting came first

  // A log entry of the service reached the log stream.
  auto entry = (*logs)->Recv();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->level, "INFO");
  EXPECT_FALSE(entry->component.empty());

  // Full tunnel on and off, as the stand-in engine's selectors show.
  const int clash_port = ClashPort(program.Log("singbox"));
  ASSERT_NE(clash_port, 0);
  const std::string secret = program.EngineSecret();
  ASSERT_FALSE(secret.empty());
  // The selector's state before the switch is checked too, since otherwise the later change would
  // prove nothing.
  EXPECT_EQ(SelectorNow(clash_port, "direct-or-fulltunnel", secret), "direct");
  const auto end = std::chrono::system_clock::now() + 5min;
  auto enabled = client->EnableFullTunnel(ctx, end);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->Enabled);
  // The end time comes back in whole seconds, so the expected value is cut the same way: an end at
  // 12:05:00.750 is compared as 12:05:00.
  EXPECT_EQ(enabled->EndTime, std::chrono::time_point_cast<std::chrono::seconds>(end));
  EXPECT_EQ(SelectorNow(clash_port, "direct-or-fulltunnel", secret), "hosting-fulltunnel-urltest");
  EXPECT_EQ(SelectorNow(clash_port, "hosting-or-fulltunnel", secret), "hosting-fulltunnel-urltest");
  auto disabled = client->DisableFullTunnel(ctx);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->Enabled);
  EXPECT_EQ(SelectorNow(clash_port, "direct-or-fulltunnel", secret), "direct");
  // Each selector goes back to a default of its own, so a second one is checked besides "direct".
  EXPECT_EQ(SelectorNow(clash_port, "whitelist-or-fulltunnel", secret), "whitelist-urltest");

  auto disconnected = client->Disconnect(ctx);
  ASSERT_TRUE(disconnected);
  EXPECT_TRUE(*disconnected);
  seen.clear();
  // The idle snapshot from the beginning has been read already, so this one can only come from the
  // disconnect.
  EXPECT_TRUE(AwaitState(**status, State::kIdle, &seen));

  EXPECT_TRUE(client->Shutdown(ctx));
  (void)client->Shutdown(ctx);  // a second request while stopping must not disturb the stop
  // The logs and the absence of service.json are checked only after the process has ended, when
  // nothing more can be written or removed.
  const Outcome outcome = program.Wait();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_FALSE(fs::exists(program.DataDir() / "service.json"));
  const std::string main_log = program.Log("main");
  EXPECT_NE(main_log.find("OrvelVPN Service v0.2.2 starting (foreground mode, Linux "),
            std::string::npos)
      << main_log;
  EXPECT_NE(main_log.find("Shutting down..."), std::string::npos);
  EXPECT_NE(program.Log("grpc").find("Removed service.json"), std::string::npos);
}

// Two runs with the same connected state: the first may stop in its own order, the second is
// killed and can do nothing for its children itself.
TEST(ServiceProgramTest, SigtermStopsInOrderAndSigkillTakesTheChildrenAlong) {
  {
    ServiceProgram program({"run"});
    auto client = program.Discover();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success);
    // The pids must be taken before the signal: once the service is gone, its children have
    // another parent and ChildrenOf no longer finds them.
    const auto children = ChildrenOf(program.Pid());
    EXPECT_EQ(children.size(), 2u);
    kill(program.Pid(), SIGTERM);
    const Outcome outcome = program.Wait();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(fs::exists(program.DataDir() / "service.json"));
    for (int pid : children) EXPECT_TRUE(WaitUntil([&] { return !test::Alive(pid); }, 1s));
    EXPECT_NE(program.Log("service").find("Shutdown complete"), std::string::npos);
  }
  {
    ServiceProgram program({"run"});
    auto client = program.Discover();
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto connected = client->ConnectVPN(ctx);
    ASSERT_TRUE(connected && connected->success);
    const auto children = ChildrenOf(program.Pid());
    // Fatal here, because with an empty list the loop below would check nothing and still pass.
    ASSERT_EQ(children.size(), 2u);
    // SIGKILL cannot be caught, so none of the service's shutdown code runs and the children have
    // to end without it.
    kill(program.Pid(), SIGKILL);
    // Only waits for the process to be gone; the exit code after a kill is not part of the test.
    program.Wait();
    for (int pid : children) {
      EXPECT_TRUE(WaitUntil([&] { return !test::Alive(pid); }, 1s))
          << "child " << pid << " survived";
    }
  }
}

// The control channel of the real program: a call without this start's token is refused, whatever
// it asks for, and the program goes on as if it had never come.
TEST(ControlChannelSecurityTest, EveryCallNeedsTheTokenOfThisStart) {
  std::string previous_token;
  {
    ServiceProgram first({"run"});
    ASSERT_NE(first.Discover(), nullptr);
    // Read while the first run is still up, because a stopping service removes service.json.
    const auto record = nlohmann::json::parse(ReadFile(first.DataDir() / "service.json"));
    previous_token = record.at("token").get<std::string>();
    kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.Wait().exit_code, 0);
  }

  ServiceProgram program({"run"});
  auto client = program.Discover();
  ASSERT_NE(client, nullptr) << "no service.json";
  const fs::path file = program.DataDir() / "service.json";
  const std::string text = ReadFile(file);
  const auto record = nlohmann::json::parse(text);
  const std::string token = record.at("token").get<std::string>();
  const int port = record.at("grpc_port").get<int>();
  // 64 hex digits are 32 bytes, or 256 bits.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_NE(token, previous_token);
  // Fixes the exact text as well: the token is the last field, and nothing follows the closing
  // brace, not even a line break.
  EXPECT_TRUE(text.ends_with(R"(,"token":")" + token + R"("})")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0640: the
  // owner writes, the group reads, others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  const std::string refused = "rpc error: code = Unauthenticated desc = missing or wrong token";
  const struct {
    const char* name;
    std::string token;
  } kWrong[] = {
      {"the last start's token", previous_token},
      {"a guess", std::string(64, '0')},
      {"an empty token", ""},
  };
  for (const auto& wrong : kWrong) {
    SCOPED_TRACE(wrong.name);
    // Connecting succeeds even with a wrong token, because the token is judged at each call.
    auto intruder = ipc::Connect(port, wrong.token);
    ASSERT_TRUE(intruder);
    ipc::Client& c = **intruder;
    const auto error_of = [](const auto& result) {
      return result ? std::string("(no error)") : result.error().message();
    };
    EXPECT_EQ(error_of(c.ConnectVPN(ctx)), refused);
    EXPECT_EQ(error_of(c.Disconnect(ctx)), refused);
    EXPECT_EQ(error_of(c.SetMode(ctx, "global")), refused);
    EXPECT_EQ(error_of(c.EnableFullTunnel(ctx, std::chrono::system_clock::now() + 5min)), refused);
    EXPECT_EQ(error_of(c.DisableFullTunnel(ctx)), refused);
    EXPECT_EQ(error_of(c.QueryFullTunnel(ctx)), refused);
    EXPECT_EQ(error_of(c.Shutdown(ctx)), refused);
    // Opening a stream succeeds too; its refusal arrives with the first Recv.
    auto status = c.StreamStatus(ctx);
    ASSERT_TRUE(status);
    EXPECT_EQ(error_of((*status)->Recv()), refused);
    auto logs = c.StreamLogs(ctx);
    ASSERT_TRUE(logs);
    EXPECT_EQ(error_of((*logs)->Recv()), refused);
  }

  // Nothing happened: no engine or proxy was started, the program still runs and answers the
  // right token.
  EXPECT_TRUE(ChildrenOf(program.Pid()).empty());
  EXPECT_TRUE(test::Alive(program.Pid()));
  auto status = client->StreamStatus(ctx);
  ASSERT_TRUE(status);
  auto first = (*status)->Recv();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, State::kIdle);
  // Lets go of the stream held in the result, so this client has no call open when it asks for the
  // shutdown below.
  status->reset();

  // Each refusal is a warning in the control channel's log naming the method, with no token in it
  // (lines: time, level, component, message, tab-separated).
  const std::string log = program.Log("grpc");
  for (const char* method :
       {"Connect", "Disconnect", "SetMode", "EnableFullTunnel", "DisableFullTunnel",
        "QueryFullTunnel", "Shutdown", "StreamStatus", "StreamLogs"}) {
    // "Refused " before the name and " from" after it tie the match to the whole method name, so
    // "Connect" does not also count the lines of "Disconnect". The log names the method Connect
    // where the client's function is ConnectVPN.
    const std::regex line(std::string(R"(\tWARN\tgrpc\tRefused )") + method +
                          R"( from [^\n]*: missing or wrong token\n)");
    const auto count =
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    // Three wrong tokens and one call of each method per token make exactly three lines per
    // method.
    EXPECT_EQ(count, static_cast<long>(std::size(kWrong))) << method << "\n" << log;
  }
  // A refused call must not get as far as being logged as a request.
  EXPECT_EQ(log.find("SetMode requested"), std::string::npos);
  EXPECT_EQ(log.find("Shutdown requested"), std::string::npos);
  for (const std::string& secret : {token, previous_token, std::string(64, '0')}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  // The same call that was refused three times above works with the right token.
  ASSERT_TRUE(client->Shutdown(ctx));
  EXPECT_EQ(program.Wait().exit_code, 0);
}

}  // namespace
}  // namespace orvel
