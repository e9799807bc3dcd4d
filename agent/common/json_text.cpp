/*
 * Appends a byte string as a quoted JSON string that is valid UTF-8 whatever the input.
 * AppendJsonString handles ASCII itself and asks Utf8SequenceLength about other bytes, copying
 * well-formed sequences and replacing malformed bytes.
 */
#include "common/json_text.hpp"

#include <cstdint>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, std::uint32_t cp) {
  out += "\\u";
  // Highest four bits first: 0x2028 gives the digits 2, 0, 2, 8.
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(cp >> shift) & 0xF];
  }
}

}  // namespace

// Needs a non-empty view, as s[0] is read unchecked; 0 means malformed or cut short.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  // Rejects overlong forms too: E0 80 80 decodes to 0, below the three-byte minimum 0x800.
  return (cp < min || cp > 0x10FFFF || surrogate) ? 0 : len;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      // Escaped so the text cannot form tags or entities when the JSON is embedded in HTML.
      case '&': appendUnicodeEscape(out, b); break;
      default:
        if (b < 0x20) {
          appendUnicodeEscape(out, b);
        } else {
          out += static_cast<char>(b);
        }
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      // Only one byte is skipped, so a cut-off E2 82 at the end yields two replacements.
      out += "\\ufffd";
      ++i;
    } else if (s.substr(i, len) == "\xe2\x80\xa8" || s.substr(i, len) == "\xe2\x80\xa9") {
      appendUnicodeEscape(out, s[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

}  // namespace common
