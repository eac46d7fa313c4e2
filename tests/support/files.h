// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::test {

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content, making its folders first where they are missing.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// The same, then made runnable by everybody (0755): a script a test runs as a program.
void WriteExecutable(const std::filesystem::path& path, std::string_view content);

}  // namespace orvel::test
