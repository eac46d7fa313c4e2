// The platform part of ChildProcess; one implementation per OS (child_process_<os>.cpp).
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "process/child_process.h"

namespace orvel::process::platform {

struct Spawned {
  std::unique_ptr<ChildProcess::Impl, ChildProcess::ImplDeleter> impl;
  int pid = -1;
};

// Starts the child as Options describe; the child runs when this returns.
Result<Spawned> Spawn(const Options& options);

// One step of the reader: writes pending standard input and reads standard error.
struct ReadResult {
  enum Kind { kData, kEof, kAborted, kError } kind = kEof;
  std::size_t size = 0;  // bytes placed in the buffer for kData
  Error error;           // for kError
};
ReadResult Read(ChildProcess::Impl& impl, char* buffer, std::size_t capacity);
// Makes a Read in progress (and every later one) return kAborted.
void AbortRead(ChildProcess::Impl& impl);

// Waits until the child has ended without releasing its process id; an error when waiting fails.
Result<> WaitExit(ChildProcess::Impl& impl);
// Releases the ended child and returns how it ended. After this the process id is free.
ExitStatus Reap(ChildProcess::Impl& impl);

// Only while the child has not been reaped.
Result<> Interrupt(ChildProcess::Impl& impl);
Result<> Terminate(ChildProcess::Impl& impl);

}  // namespace orvel::process::platform
