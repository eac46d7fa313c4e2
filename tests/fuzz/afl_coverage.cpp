// Coverage for AFL++ in fuzzing builds (ORVEL_FUZZ=AFL). GCC's -fsanitize-coverage=trace-pc calls
// __sanitizer_cov_trace_pc at the start of every basic block; this turns each call into an edge
// of AFL++'s map (the previous block's id shifted, XOR the current one), as AFL++'s own
// instrumentation does. Block ids come from the return address relative to the program's start,
// so they stay the same when a new process loads at another address.
#include <cstdint>

extern "C" {
extern unsigned char* __afl_area_ptr;  // AFL++'s runtime: the shared map, 64 KiB by default
extern char __executable_start;        // the linker's: the program's first byte
}

namespace {

constexpr std::uintptr_t kMapMask = (1u << 16) - 1;
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void
__sanitizer_cov_trace_pc() {
  std::uintptr_t pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                      reinterpret_cast<std::uintptr_t>(&__executable_start);
  pc = (pc ^ (pc >> 15)) * 0x2c1b3c6dU;
  const std::uintptr_t block = (pc ^ (pc >> 12)) & kMapMask;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
