/*
 * Cuts the leading bracketed tag off a JSON exception's text; a message without that tag comes
 * back unchanged.
 */
#include "base/json_error.h"

#include <string_view>

namespace orvel {

std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace orvel
