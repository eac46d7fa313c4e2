// The logger's encoding of arbitrary bytes: the JSON string escaping alone, and a whole entry
// through a logger as its subscribers receive it (one JSON line whose "msg" is the message). Also
// the backup-file time parser on the same bytes.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "logger/encoding.h"
#include "logger/logger.h"
#include "support/temp_dir.h"

namespace {

struct Fixture {
  orvel::test::TempDir dir{"fuzz-log"};
  std::shared_ptr<orvel::logger::Factory> factory;
  orvel::logger::Factory::Subscription subscription;
  orvel::logger::LoggerPtr log;
  Fixture() {
    orvel::logger::RotationOptions rotation;
    rotation.max_size = 1 << 20;
    rotation.max_backups = 1;
    rotation.compress = false;
    factory = orvel::logger::Factory::NewFactory(dir.path(), rotation);
    subscription = factory->Subscribe();
    log = factory->NewLogger("fuzz");
  }
};

// Whether `text` is valid UTF-8 (the JSON library refuses to write anything else).
bool IsUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The message as a JSON string body decodes to: the bytes themselves when they are valid UTF-8,
// otherwise some valid UTF-8 text.
void CheckDecodes(std::string_view message, const std::string& decoded) {
  if (IsUtf8(message)) {
    ORVEL_FUZZ_CHECK(decoded == message);
  } else {
    ORVEL_FUZZ_CHECK(IsUtf8(decoded));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  orvel::logger::LineBuffer buffer;
  buffer.push_back('"');
  orvel::logger::AppendJsonEscaped(message, buffer);
  buffer.push_back('"');
  nlohmann::json escaped;
  try {
    escaped = nlohmann::json::parse(std::string_view(buffer.data(), buffer.size()));
  } catch (const nlohmann::json::exception&) {
    orvel::fuzz::Broken("escaped text is not a JSON string");
  }
  ORVEL_FUZZ_CHECK(escaped.is_string());
  CheckDecodes(message, escaped.get<std::string>());

  fixture.log->Warn(message);
  auto popped = fixture.subscription.queue->TryPop();
  ORVEL_FUZZ_CHECK(popped.has_value());
  const orvel::logger::LogEntry& entry = *popped;
  nlohmann::json line;
  try {
    line = nlohmann::json::parse(entry.Message);
  } catch (const nlohmann::json::exception&) {
    orvel::fuzz::Broken("broadcast entry is not JSON");
  }
  // One line: the only line feed is the last byte.
  ORVEL_FUZZ_CHECK(entry.Message.find('\n') == entry.Message.size() - 1);
  ORVEL_FUZZ_CHECK(line.value("level", "") == "warn" && line.value("logger", "") == "fuzz");
  CheckDecodes(message, line.value("msg", ""));

  if (auto time = orvel::logger::ParseBackupTime(message)) {
    ORVEL_FUZZ_CHECK(orvel::logger::ParseBackupTime(orvel::logger::FormatBackupTime(*time)) ==
                     time);
  }
  return 0;
}
