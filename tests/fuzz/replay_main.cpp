// The main of every fuzz target. In the normal build it runs LLVMFuzzerTestOneInput once over
// every file of the folders and files given as arguments (the seed corpus, a crash file) and says
// how many it ran; ctest runs the corpus this way. In a fuzzing build (ORVEL_FUZZ_AFL) without
// arguments it is AFL++'s persistent loop: the input arrives in shared memory, many inputs per
// process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Runs the target on a copy of exactly the input's size, so that the sanitizers catch a read past
// its end.
void RunBytes(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  std::copy(data, data + size, copy.get());
  LLVMFuzzerTestOneInput(copy.get(), size);
}

int RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RunBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

int Replay(int argc, char** argv) {
  std::size_t count = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        ++failures;
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        failures += RunFile(file);
        ++count;
      }
    } else {
      failures += RunFile(arg);
      ++count;
    }
  }
  std::printf("replay: %zu inputs run\n", count);
  if (count == 0) {
    std::fprintf(stderr, "replay: no input given\n");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

#ifdef ORVEL_FUZZ_AFL
// AFL++'s runtime (afl-compiler-rt.o).
extern "C" int __afl_persistent_loop(unsigned int max_count);
extern "C" void __afl_manual_init();
extern "C" unsigned char* __afl_fuzz_ptr;
extern "C" unsigned int* __afl_fuzz_len;
// Asks the runtime to take inputs from shared memory rather than standard input.
int __afl_sharedmem_fuzzing = 1;
// afl-fuzz looks for these texts in the program: a persistent loop and a fork server that starts
// when main asks for it.
__attribute__((used)) static volatile const char* const kPersistentSignature =
    "##SIG_AFL_PERSISTENT##";
__attribute__((used)) static volatile const char* const kDeferredSignature =
    "##SIG_AFL_DEFER_FORKSRV##";

int main(int argc, char** argv) {
  if (argc > 1) return Replay(argc, argv);
  __afl_manual_init();
  while (__afl_persistent_loop(10000)) {
    std::vector<char> from_stdin;
    const std::uint8_t* data = __afl_fuzz_ptr;
    std::size_t size = data != nullptr ? *__afl_fuzz_len : 0;
    if (data == nullptr) {
      // Without shared memory (a run by hand) the input is standard input.
      from_stdin.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      data = reinterpret_cast<const std::uint8_t*>(from_stdin.data());
      size = from_stdin.size();
    }
    RunBytes(data, size);
  }
  return 0;
}
#else
int main(int argc, char** argv) { return Replay(argc, argv); }
#endif
