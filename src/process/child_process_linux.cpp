// Linux part of ChildProcess: fork/exec on one long-lived spawner thread, pipes, waitid, signals.
//
// Children are started with PR_SET_PDEATHSIG = SIGKILL so that they die with the service even when
// it ends abnormally. The kernel sends that signal when the *thread* that forked the child ends,
// not the process, so every fork happens on one spawner thread that lives as long as the program.
// Each child leads a process group of its own, so that Terminate also reaches its descendants.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/child_process.h"
#include "process/platform.h"

extern char** environ;

namespace orvel::process {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int stderr_fd = -1;  // read end of the child's standard error
  int stdin_fd = -1;   // write end of the child's standard input, non-blocking; -1 when done
  int wake_fd = -1;    // eventfd that aborts the reader
  std::string stdin_text;
  std::size_t stdin_written = 0;

  ~Impl() {
    for (int fd : {stderr_fd, stdin_fd, wake_fd}) {
      if (fd >= 0) close(fd);
    }
  }
};

void ChildProcess::ImplDeleter::operator()(Impl* impl) const { delete impl; }

namespace platform {
namespace {

// Runs jobs on one thread that lives until the program ends (see the file comment).
class Spawner {
 public:
  static Spawner& Instance() {
    static Spawner spawner;
    return spawner;
  }

  template <typename R>
  R Run(std::function<R()> job) {
    if (std::this_thread::get_id() == thread_.get_id()) return job();
    std::packaged_task<R()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

  ~Spawner() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  Spawner() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards jobs_ and quit_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int Release() { return std::exchange(fd, -1); }
};

Error ErrnoError(std::string_view what, int err) { return Errorf("{}: {}", what, ErrnoText(err)); }

// A pipe whose ends are both close-on-exec and numbered 3 or above, so that placing them on 0..2
// in the child can never clobber one another.
Result<std::pair<Fd, Fd>> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Fd r(fds[0]), w(fds[1]);
  for (Fd* f : {&r, &w}) {
    if (f->fd < 3) {
      int moved = fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return Fail(ErrnoError("dup", errno));
      *f = Fd(moved);
    }
  }
  return std::make_pair(std::move(r), std::move(w));
}

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int stage;  // kStageChdir, kStageExec, kStageSetup
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;
constexpr int kStageSetup = 3;

[[noreturn]] void ChildFail(int status_fd, int stage) {
  ChildFailure failure{stage, errno};
  (void)!write(status_fd, &failure, sizeof failure);
  _exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ChildMain(pid_t parent, int stdin_fd, int null_fd, int stderr_fd, int status_fd,
                            const char* dir, const char* path, char* const* argv, char* const* envp,
                            int max_fd) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(status_fd, kStageSetup);
  if (getppid() != parent) _exit(127);  // the parent is already gone
  setpgid(0, 0);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (dup2(stdin_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(stderr_fd, 2) < 0) {
    ChildFail(status_fd, kStageSetup);
  }
  // Every other descriptor closes at exec; the status pipe's too, which tells the parent that the
  // exec succeeded.
  if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != status_fd) close(fd);
    }
  }
  if (dir != nullptr && chdir(dir) != 0) ChildFail(status_fd, kStageChdir);
  execve(path, argv, envp);
  ChildFail(status_fd, kStageExec);
}

Result<Spawned> SpawnOnThisThread(const Options& options) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(options.executable, ec);
  if (ec) exe = options.executable;
  std::filesystem::path dir = options.working_dir ? *options.working_dir : exe.parent_path();

  // Everything the child needs is prepared here: it may not allocate.
  std::string path = exe.string();
  std::string dir_text = dir.string();
  std::vector<std::string> arg_texts;
  arg_texts.push_back(options.executable.string());
  for (const auto& a : options.args) arg_texts.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_texts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.extra_env) replaced = replaced || k == name;
    if (!replaced) env_texts.emplace_back(entry);
  }
  for (const auto& [k, v] : options.extra_env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct rlimit limit {};
  int max_fd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 65536) {
    max_fd = static_cast<int>(limit.rlim_cur);
  }

  auto stdin_pipe = MakePipe();
  if (!stdin_pipe) return Fail(stdin_pipe.error());
  auto stderr_pipe = MakePipe();
  if (!stderr_pipe) return Fail(Wrap("stderr pipe", stderr_pipe.error()));
  auto status_pipe = MakePipe();
  if (!status_pipe) return Fail(status_pipe.error());
  Fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return Fail(ErrnoError("open /dev/null", errno));
  if (null_fd.fd < 3) {
    int moved = fcntl(null_fd.fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(ErrnoError("dup", errno));
    null_fd = Fd(moved);
  }
  // Without text the child reads /dev/null.
  int child_stdin = options.stdin_text ? stdin_pipe->first.fd : null_fd.fd;
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return Fail(ErrnoError("eventfd", errno));

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Fail(ErrnoError("fork/exec " + path, errno));
  if (pid == 0) {
    ChildMain(parent, child_stdin, null_fd.fd, stderr_pipe->second.fd, status_pipe->second.fd,
              dir_text.empty() ? nullptr : dir_text.c_str(), path.c_str(), argv.data(), envp.data(),
              max_fd);
  }
  setpgid(pid, pid);  // also from this side, so the group exists whichever runs first
  stdin_pipe->first.Reset();
  stderr_pipe->second.Reset();
  status_pipe->second.Reset();
  null_fd.Reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = read(status_pipe->first.fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case kStageChdir:
        return Fail(ErrnoError("chdir " + dir_text, failure.err));
      case kStageExec:
        return Fail(ErrnoError("fork/exec " + path, failure.err));
      default:
        return Fail(ErrnoError("fork/exec " + path + ": child setup", failure.err));
    }
  }

  std::unique_ptr<ChildProcess::Impl, ChildProcess::ImplDeleter> impl(new ChildProcess::Impl);
  impl->pid = pid;
  impl->stderr_fd = stderr_pipe->first.Release();
  impl->wake_fd = wake.Release();
  if (options.stdin_text) {
    impl->stdin_fd = stdin_pipe->second.Release();
    fcntl(impl->stdin_fd, F_SETFL, fcntl(impl->stdin_fd, F_GETFL) | O_NONBLOCK);
    impl->stdin_text = *options.stdin_text;
    if (impl->stdin_text.empty()) {
      close(impl->stdin_fd);
      impl->stdin_fd = -1;
    }
  }
  return Spawned{std::move(impl), pid};
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

}  // namespace

Result<Spawned> Spawn(const Options& options) {
  return Spawner::Instance().Run<Result<Spawned>>(
      [&options] { return SpawnOnThisThread(options); });
}

ReadResult Read(ChildProcess::Impl& impl, char* buffer, std::size_t capacity) {
  // The reader thread writes standard input; a child that stops reading it must not raise
  // SIGPIPE for the whole program. A blocked SIGPIPE stays pending on this thread only.
  thread_local bool sigpipe_blocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return true;
  }();
  (void)sigpipe_blocked;

  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {impl.wake_fd, POLLIN, 0};
    int stderr_index = -1, stdin_index = -1;
    if (impl.stderr_fd >= 0) {
      stderr_index = static_cast<int>(n);
      fds[n++] = {impl.stderr_fd, POLLIN, 0};
    }
    if (impl.stdin_fd >= 0) {
      stdin_index = static_cast<int>(n);
      fds[n++] = {impl.stdin_fd, POLLOUT, 0};
    }
    if (n == 1) return {ReadResult::kEof};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return {ReadResult::kError, 0, ErrnoError("poll", errno)};
    }
    if (fds[0].revents != 0) return {ReadResult::kAborted};
    if (stdin_index >= 0 && fds[stdin_index].revents != 0) {
      const std::string& text = impl.stdin_text;
      ssize_t w =
          write(impl.stdin_fd, text.data() + impl.stdin_written, text.size() - impl.stdin_written);
      if (w > 0) impl.stdin_written += static_cast<std::size_t>(w);
      bool failed = w < 0 && errno != EAGAIN && errno != EINTR;  // EPIPE: the child is gone
      if (failed || impl.stdin_written == text.size()) {
        close(impl.stdin_fd);
        impl.stdin_fd = -1;
        std::string().swap(impl.stdin_text);
        if (failed) {
          // Drop the SIGPIPE that the failed write left pending on this thread.
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGPIPE);
          timespec zero{};
          while (sigtimedwait(&set, nullptr, &zero) > 0) {
          }
        }
      }
    }
    if (stderr_index >= 0 && fds[stderr_index].revents != 0) {
      ssize_t r = read(impl.stderr_fd, buffer, capacity);
      if (r > 0) return {ReadResult::kData, static_cast<std::size_t>(r)};
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      int err = errno;
      close(impl.stderr_fd);
      impl.stderr_fd = -1;
      if (r < 0) return {ReadResult::kError, 0, ErrnoError("read", err)};
      // End of the stream; standard input may still be pending.
      if (impl.stdin_fd < 0) return {ReadResult::kEof};
    }
  }
}

void AbortRead(ChildProcess::Impl& impl) {
  std::uint64_t one = 1;
  (void)!write(impl.wake_fd, &one, sizeof one);
}

Result<> WaitExit(ChildProcess::Impl& impl) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(impl.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Fail(Error(ErrnoText(errno)));
  }
  return Ok();
}

ExitStatus Reap(ChildProcess::Impl& impl) {
  ExitStatus status;
  int ws = 0;
  pid_t r;
  do {
    r = waitpid(impl.pid, &ws, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    status.error = Errorf("wait: {}", ErrnoText(errno));
    return status;
  }
  if (WIFEXITED(ws)) {
    status.exit_code = WEXITSTATUS(ws);
    status.success = status.exit_code == 0;
    if (!status.success) status.error = Errorf("exit status {}", status.exit_code);
  } else if (WIFSIGNALED(ws)) {
    status.signal = WTERMSIG(ws);
    const char* name = SignalName(status.signal);
    std::string text = name ? std::string(name) : fmt::format("signal {}", status.signal);
    status.error = Errorf("signal: {}{}", text, WCOREDUMP(ws) ? " (core dumped)" : "");
  }
  return status;
}

Result<> Interrupt(ChildProcess::Impl& impl) {
  if (kill(impl.pid, SIGTERM) != 0) return Fail(Error(ErrnoText(errno)));
  return Ok();
}

Result<> Terminate(ChildProcess::Impl& impl) {
  int group = kill(-impl.pid, SIGKILL);
  int group_err = errno;
  if (kill(impl.pid, SIGKILL) != 0 && group != 0) return Fail(Error(ErrnoText(group_err)));
  return Ok();
}

}  // namespace platform
}  // namespace orvel::process
