// The process group as a Windows job object: anonymous, kill-on-job-close as its only limit, so
// that closing the last handle (Close, or the end of this process in any way) kills every member
// and every process a member started.
#include <windows.h>

#include <mutex>

#include "base/win32.h"
#include "procgroup/procgroup.h"

namespace orvel::procgroup {
namespace {

class JobGroup final : public Group {
 public:
  explicit JobGroup(HANDLE job) : handle_(job) {}
  ~JobGroup() override { (void)Close(); }

  Result<> Add(int pid) override {
    win::UniqueHandle process(
        ::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(pid)));
    if (!process)
      return Fail(Wrap(fmt::format("procgroup: OpenProcess({})", pid), win::LastError()));
    std::lock_guard lock(mu_);
    if (handle_ == nullptr) {
      return Fail(Wrap(fmt::format("procgroup: AssignProcessToJobObject({})", pid),
                       win::SystemError(ERROR_INVALID_HANDLE)));
    }
    if (!::AssignProcessToJobObject(handle_, process.get())) {
      return Fail(
          Wrap(fmt::format("procgroup: AssignProcessToJobObject({})", pid), win::LastError()));
    }
    return Ok();
  }

  Result<> Close() override {
    HANDLE job;
    {
      std::lock_guard lock(mu_);
      job = handle_;
      handle_ = nullptr;
    }
    if (job == nullptr) return Ok();
    if (!::CloseHandle(job)) return Fail(win::LastError());
    return Ok();
  }

 private:
  std::mutex mu_;  // guards handle_
  HANDLE handle_;  // the job; nullptr after Close
};

}  // namespace

Result<std::unique_ptr<Group>> New(const Options& /*options*/) {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return Fail(Wrap("procgroup: CreateJobObject", win::LastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof(info))) {
    Error cause = win::LastError();
    ::CloseHandle(job);
    return Fail(Wrap("procgroup: SetInformationJobObject", cause));
  }
  return std::unique_ptr<Group>(new JobGroup(job));
}

}  // namespace orvel::procgroup
