// JSON library errors as the text our messages carry.
#pragma once

#include <exception>
#include <string>

namespace orvel {

// The message of a JSON library error without its "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e);

}  // namespace orvel
