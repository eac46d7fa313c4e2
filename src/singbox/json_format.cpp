/*
 * Turns a parsed JSON value into text indented by two spaces per level, with no newline at the
 * end. One recursive writer walks the value depth first and appends to a single string that its
 * helpers for indentation, strings and floating-point numbers share. Nothing here limits the
 * recursion, so the depth of the document sets the stack use; ParseConfigObject bounds it for
 * configurations.
 */
#include "singbox/json_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace orvel::singbox {
namespace {

using json = nlohmann::json;

void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Each pass of the loop removes at least one byte from `s`, which is what makes it end. Member
// names go through here as well as string values, so both get the same escaping.
void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    // A run of characters written as they are goes in at once.
    std::size_t plain = 0;
    while (plain < s.size()) {
      unsigned char p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      const std::size_t n = DecodeUtf8(s, 0).size;
      // A size of 0 means no character could be decoded here. One byte is replaced and decoding
      // resumes at the next, so a bad byte doesn't swallow the valid text after it.
      if (n == 0) {
        out.append("\\ufffd");
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

void WriteFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // cannot come from parsed text
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is also below 1e-6 and would come out as "0e+00" instead of "0".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision argument, to_chars writes the shortest digits that read back as the same
  // double. A whole value such as 3.0 becomes "3", which parses as an integer next time.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exponent) {
    // "1e-07" becomes "1e-7".
    auto e = text.find('e');
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

void Write(std::string& out, const json& v, int depth) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out.append("null");
      break;
    case json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case json::value_t::number_integer:
      out.append(std::to_string(v.get<std::int64_t>()));
      break;
    // Kept apart from signed integers because values above the int64 maximum would turn negative
    // there.
    case json::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      break;
    case json::value_t::number_float:
      WriteFloat(out, v.get<double>());
      break;
    case json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        break;
      }
      out.append("[\n");
      bool first = true;
      for (const auto& item : v) {
        // The comma goes before every item but the first, since JSON allows none after the last.
        if (!first) out.append(",\n");
        first = false;
        Indent(out, depth + 1);
        Write(out, item, depth + 1);
      }
      out.push_back('\n');
      Indent(out, depth);
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        break;
      }
      out.append("{\n");
      bool first = true;
      for (const auto& [name, item] : v.items()) {  // std::map: ascending name order
        if (!first) out.append(",\n");
        first = false;
        Indent(out, depth + 1);
        WriteString(out, name);
        out.append(": ");
        Write(out, item, depth + 1);
      }
      out.push_back('\n');
      Indent(out, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string FormatIndented(const json& doc) {
  std::string out;
  // Only a starting capacity; longer output still grows the string.
  out.reserve(16 * 1024);
  Write(out, doc, 0);
  return out;
}

}  // namespace orvel::singbox
