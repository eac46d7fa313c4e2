// A stand-in for the bypass proxy on Windows (built as OrvelBypass.exe for the tests only): writes
// its arguments, one per line, to the file named by ORVEL_STANDIN_ARGS_FILE, says so on standard
// error and waits to be stopped; with ORVEL_STANDIN_EXIT set it exits at once with that code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* code = std::getenv("ORVEL_STANDIN_EXIT"); code != nullptr && *code != '\0') {
    std::fprintf(stderr, "stand-in exiting with %s\n", code);
    return std::atoi(code);
  }
  if (const char* path = std::getenv("ORVEL_STANDIN_ARGS_FILE"); path != nullptr) {
    // Written under a temporary name and renamed, so that a reader never sees half the list.
    std::string tmp = std::string(path) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
      ::MoveFileExA(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING);
    }
  }
  std::fprintf(stderr, "stand-in listening\n");
  std::fflush(stderr);
  ::Sleep(600000);
  return 0;
}
