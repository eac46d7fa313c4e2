// Windows part of ChildProcess: CreateProcessW with standard input and standard error on named
// pipes whose ends on our side use overlapped I/O, so one reader thread can feed standard input,
// read standard error and be woken by AbortRead at once. Interrupt runs `taskkill /F /PID <pid>`;
// Terminate calls TerminateProcess. Descendants are tied to the service by its job object.
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/win32.h"
#include "process/child_process.h"
#include "process/platform.h"

namespace orvel::process {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// One overlapped operation on our end of a pipe.
struct PipeEnd {
  win::UniqueHandle handle;
  win::UniqueHandle event;  // manual reset, signalled when the operation completes
  OVERLAPPED ov{};
  bool pending = false;

  bool open() const { return handle.valid(); }

  // Cancels an operation in flight, waits for it (the kernel may still write into our buffer)
  // and closes the pipe.
  void Close() {
    if (!handle.valid()) return;
    if (pending) {
      ::CancelIoEx(handle.get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(handle.get(), &ov, &n, TRUE);
      pending = false;
    }
    handle.Reset();
  }
};

}  // namespace

struct ChildProcess::Impl {
  win::UniqueHandle process;
  DWORD pid = 0;
  win::UniqueHandle abort;  // manual-reset event set by AbortRead
  PipeEnd err;              // standard error, read
  PipeEnd in;               // standard input, written
  std::string stdin_text;
  std::size_t stdin_written = 0;
  std::vector<char> read_buffer = std::vector<char>(kPipeBuffer);

  ~Impl() {
    in.Close();
    err.Close();
  }
};

void ChildProcess::ImplDeleter::operator()(Impl* impl) const { delete impl; }

namespace platform {
namespace {

Error SystemError(std::string_view what, DWORD code) {
  return Errorf("{}: {}", what, win::ErrorText(code));
}

// A fresh name for a pipe of this process.
std::wstring PipeName() {
  static std::atomic<unsigned> counter{0};
  return win::Utf8ToWide(fmt::format(R"(\\.\pipe\orvel-{}-{}-{})", ::GetCurrentProcessId(),
                                     counter.fetch_add(1), ::GetTickCount64()));
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The descriptor of the children's pipes: SYSTEM and the user of this process (the service's
// account, or whoever runs the program) may open them, nobody else. The default descriptor of a
// named pipe lets every user open it for reading: another user could connect first and so break
// a start, or read the configuration that goes to the routing engine.
Result<SecurityDescriptor> PipeSecurityDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(SystemError("pipe: open process token", ::GetLastError()));
  }
  win::UniqueHandle token_handle(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return Fail(SystemError("pipe: token user", ::GetLastError()));
  }
  LPWSTR user = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &user)) {
    return Fail(SystemError("pipe: token user", ::GetLastError()));
  }
  // P: nothing inherited from elsewhere; GA: all rights.
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(user) + L")";
  ::LocalFree(user);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Fail(SystemError("pipe: security descriptor", ::GetLastError()));
  }
  return SecurityDescriptor(descriptor);
}

// A pipe of which we keep the overlapped server end (`ours`, reading when `inbound`) and hand the
// other, inheritable end to the child (`theirs`). The server end is the pipe's first and only
// instance, so nobody can have made one under the same name before, and only SYSTEM and this
// process's user may connect to it.
Result<> MakePipe(bool inbound, PipeEnd& ours, win::UniqueHandle& theirs) {
  std::wstring name = PipeName();
  DWORD access = (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                 FILE_FLAG_FIRST_PIPE_INSTANCE;
  SecurityDescriptor descriptor = ORVEL_TRY(PipeSecurityDescriptor());
  SECURITY_ATTRIBUTES server_sa{sizeof(server_sa), descriptor.get(), FALSE};
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), access,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, &server_sa);
  if (server == INVALID_HANDLE_VALUE) return Fail(SystemError("pipe", ::GetLastError()));
  ours.handle.Reset(server);
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE client = ::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                                OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return Fail(SystemError("pipe", ::GetLastError()));
  theirs.Reset(client);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Fail(SystemError("pipe", ::GetLastError()));
  ours.event.Reset(event);
  return Ok();
}

Result<win::UniqueHandle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("open NUL", ::GetLastError()));
  return win::UniqueHandle(h);
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with `extra` added or replacing variables of the same name (names
// compare without case), as a CreateProcessW block.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wide_extra;
  for (const auto& [k, v] : extra) wide_extra.emplace_back(win::Utf8ToWide(k), win::Utf8ToWide(v));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Entries such as "=C:=C:\dir" begin with '='; their name runs to the second '='.
      std::size_t eq = entry.find(L'=', 1);
      std::wstring_view name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& [k, v] : wide_extra) replaced = replaced || SameName(k, name);
      if (!replaced) {
        block.append(entry);
        block.push_back(L'\0');
      }
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : wide_extra) {
    block += k + L"=" + v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Handle inheritance is switched on for the three standard handles only (the attribute list), and
// spawns are serialised so that no other inheritable handle of ours exists meanwhile.
std::mutex g_spawn_mu;

}  // namespace

Result<Spawned> Spawn(const Options& options) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(options.executable, ec);
  if (ec) exe = options.executable;
  std::filesystem::path dir = options.working_dir ? *options.working_dir : exe.parent_path();
  const std::string exe_text = win::WideToUtf8(exe.wstring());

  std::lock_guard spawn_lock(g_spawn_mu);
  std::unique_ptr<ChildProcess::Impl, ChildProcess::ImplDeleter> impl(new ChildProcess::Impl);
  win::UniqueHandle child_in, child_out, child_err;
  if (options.stdin_text) {
    ORVEL_TRY_VOID(MakePipe(false, impl->in, child_in));
  } else {
    child_in = ORVEL_TRY(OpenNul(GENERIC_READ));
  }
  child_out = ORVEL_TRY(OpenNul(GENERIC_WRITE));
  if (auto made = MakePipe(true, impl->err, child_err); !made) {
    return Fail(Wrap("stderr pipe", made.error()));
  }
  HANDLE abort = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (abort == nullptr) return Fail(SystemError("event", ::GetLastError()));
  impl->abort.Reset(abort);

  HANDLE inherit[3] = {child_in.get(), child_out.get(), child_err.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Fail(SystemError("fork/exec " + exe_text, ::GetLastError()));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   sizeof(inherit), nullptr, nullptr)) {
    return Fail(SystemError("fork/exec " + exe_text, ::GetLastError()));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.get();
  si.StartupInfo.hStdOutput = child_out.get();
  si.StartupInfo.hStdError = child_err.get();
  si.lpAttributeList = attrs;

  std::vector<std::wstring> wide_args;
  for (const auto& a : options.args) wide_args.push_back(win::Utf8ToWide(a));
  std::wstring command_line = win::BuildCommandLine(options.executable.wstring(), wide_args);
  std::wstring env = EnvironmentBlock(options.extra_env);
  std::wstring exe_wide = exe.wstring();
  std::wstring dir_wide = dir.wstring();

  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(
          exe_wide.c_str(), command_line.data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, env.data(),
          dir_wide.empty() ? nullptr : dir_wide.c_str(), &si.StartupInfo, &pi)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_DIRECTORY)
      return Fail(SystemError("chdir " + win::WideToUtf8(dir.wstring()), code));
    return Fail(SystemError("fork/exec " + exe_text, code));
  }
  ::CloseHandle(pi.hThread);
  impl->process.Reset(pi.hProcess);
  impl->pid = pi.dwProcessId;
  // Only the child holds its ends now, so our reads see the end of the stream when it (and every
  // process that inherited them) is gone.
  child_in.Reset();
  child_out.Reset();
  child_err.Reset();

  if (options.stdin_text) {
    impl->stdin_text = *options.stdin_text;
    if (impl->stdin_text.empty()) impl->in.Close();
  }
  int pid = static_cast<int>(pi.dwProcessId);
  return Spawned{std::move(impl), pid};
}

ReadResult Read(ChildProcess::Impl& impl, char* buffer, std::size_t capacity) {
  for (;;) {
    if (::WaitForSingleObject(impl.abort.get(), 0) == WAIT_OBJECT_0) return {ReadResult::kAborted};
    // Start what is not in flight yet.
    if (impl.err.open() && !impl.err.pending) {
      ::ResetEvent(impl.err.event.get());
      impl.err.ov = OVERLAPPED{};
      impl.err.ov.hEvent = impl.err.event.get();
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, impl.read_buffer.size()));
      if (::ReadFile(impl.err.handle.get(), impl.read_buffer.data(), want, nullptr, &impl.err.ov) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        impl.err.pending = true;
      } else {
        DWORD code = ::GetLastError();
        impl.err.Close();
        if (code != ERROR_BROKEN_PIPE && code != ERROR_PIPE_NOT_CONNECTED) {
          return {ReadResult::kError, 0, SystemError("read", code)};
        }
      }
    }
    if (impl.in.open() && !impl.in.pending) {
      ::ResetEvent(impl.in.event.get());
      impl.in.ov = OVERLAPPED{};
      impl.in.ov.hEvent = impl.in.event.get();
      std::size_t left = impl.stdin_text.size() - impl.stdin_written;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, kPipeBuffer));
      if (::WriteFile(impl.in.handle.get(), impl.stdin_text.data() + impl.stdin_written, chunk,
                      nullptr, &impl.in.ov) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        impl.in.pending = true;
      } else {
        impl.in.Close();  // the child closed its end: the rest is dropped
        std::string().swap(impl.stdin_text);
      }
    }
    if (!impl.err.open() && !impl.in.open()) return {ReadResult::kEof};

    HANDLE waits[3];
    DWORD n = 0;
    waits[n++] = impl.abort.get();
    int err_index = -1, in_index = -1;
    if (impl.err.open()) {
      err_index = static_cast<int>(n);
      waits[n++] = impl.err.event.get();
    }
    if (impl.in.open()) {
      in_index = static_cast<int>(n);
      waits[n++] = impl.in.event.get();
    }
    DWORD w = ::WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (w == WAIT_FAILED) return {ReadResult::kError, 0, SystemError("wait", ::GetLastError())};
    if (w == WAIT_OBJECT_0) return {ReadResult::kAborted};

    if (in_index >= 0 && ::WaitForSingleObject(impl.in.event.get(), 0) == WAIT_OBJECT_0) {
      DWORD written = 0;
      bool ok = ::GetOverlappedResult(impl.in.handle.get(), &impl.in.ov, &written, FALSE);
      impl.in.pending = false;
      if (ok) impl.stdin_written += written;
      if (!ok || impl.stdin_written >= impl.stdin_text.size()) {
        impl.in.Close();
        std::string().swap(impl.stdin_text);
      }
    }
    if (err_index >= 0 && ::WaitForSingleObject(impl.err.event.get(), 0) == WAIT_OBJECT_0) {
      DWORD got = 0;
      bool ok = ::GetOverlappedResult(impl.err.handle.get(), &impl.err.ov, &got, FALSE);
      impl.err.pending = false;
      if (ok) {
        if (got == 0) continue;
        std::memcpy(buffer, impl.read_buffer.data(), got);
        return {ReadResult::kData, got};
      }
      DWORD code = ::GetLastError();
      impl.err.Close();
      if (code != ERROR_BROKEN_PIPE && code != ERROR_PIPE_NOT_CONNECTED) {
        return {ReadResult::kError, 0, SystemError("read", code)};
      }
      // End of the stream; standard input may still be pending.
      if (!impl.in.open()) return {ReadResult::kEof};
    }
  }
}

void AbortRead(ChildProcess::Impl& impl) { ::SetEvent(impl.abort.get()); }

Result<> WaitExit(ChildProcess::Impl& impl) {
  if (::WaitForSingleObject(impl.process.get(), INFINITE) == WAIT_FAILED) {
    return Fail(win::LastError());
  }
  return Ok();
}

ExitStatus Reap(ChildProcess::Impl& impl) {
  ExitStatus status;
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl.process.get(), &code)) {
    status.error = Errorf("wait: {}", win::ErrorText(::GetLastError()));
  } else {
    status.exit_code = static_cast<int>(code);
    status.success = code == 0;
    if (!status.success) status.error = Errorf("exit status {}", code);
  }
  impl.process.Reset();
  return status;
}

Result<> Interrupt(ChildProcess::Impl& impl) {
  // The system tool ends the process by its id; it fails when it cannot be run or reports failure.
  wchar_t system_dir[MAX_PATH];
  UINT len = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  std::wstring tool =
      (len > 0 && len < MAX_PATH ? std::wstring(system_dir, len) + L"\\" : std::wstring()) +
      L"taskkill.exe";
  std::wstring command_line = win::BuildCommandLine(
      L"taskkill", {L"/F", L"/PID", win::Utf8ToWide(std::to_string(impl.pid))});
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(tool.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return Fail(SystemError("exec: taskkill", ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  win::UniqueHandle tool_process(pi.hProcess);
  ::WaitForSingleObject(tool_process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(tool_process.get(), &code)) return Fail(win::LastError());
  if (code != 0) return Failf("exit status {}", code);
  return Ok();
}

Result<> Terminate(ChildProcess::Impl& impl) {
  if (!::TerminateProcess(impl.process.get(), 1)) {
    DWORD code = ::GetLastError();
    // Already ending: the same outcome as a kill.
    if (code == ERROR_ACCESS_DENIED &&
        ::WaitForSingleObject(impl.process.get(), 0) == WAIT_OBJECT_0) {
      return Ok();
    }
    return Fail(win::SystemError(code));
  }
  return Ok();
}

}  // namespace platform
}  // namespace orvel::process
