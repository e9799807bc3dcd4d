#include "state.hpp"

#include <charconv>
#include <cstring>

#include "device_files.hpp"

namespace vuvivi {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits a "key=value" line (line end included or not); false for comments, blank lines and
// lines without '='.
bool parseLine(std::string_view line, std::string_view& key, std::string_view& value) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return false;
  }
  key = trim(line.substr(0, eq));
  value = line.substr(eq + 1);
  return !key.empty() && key.front() != '#';
}

// The line starting at `start`, with its line end.
std::string_view lineAt(const char* text, std::size_t length, std::size_t start) {
  const void* nl = std::memchr(text + start, '\n', length - start);
  const std::size_t end =
      nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text) + 1 : length;
  return {text + start, end - start};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

bool StateText::load(const char* path) {
  const long n = readSmallFile(path, text_, kCapacity);
  length_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n >= 0;
}

bool StateText::save(const char* path) const {
  return writeFileAtomically(path, std::string_view(text_, length_));
}

std::optional<std::string_view> StateText::get(std::string_view key) const {
  std::optional<std::string_view> found;
  for (std::size_t at = 0; at < length_;) {
    const std::string_view line = lineAt(text_, length_, at);
    std::string_view k;
    std::string_view v;
    if (parseLine(line, k, v) && k == key) {
      found = v;
    }
    at += line.size();
  }
  return found;
}

std::optional<int64_t> StateText::getInt(std::string_view key, int64_t fallback) const {
  const auto raw = get(key);
  if (!raw) {
    return fallback;
  }
  std::string_view text = trim(*raw);
  if (text.empty()) {
    return fallback;
  }
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

void StateText::remove(std::string_view key) {
  std::size_t kept = 0;
  for (std::size_t at = 0; at < length_;) {
    const std::string_view line = lineAt(text_, length_, at);
    std::string_view k;
    std::string_view v;
    if (!parseLine(line, k, v) || k != key) {
      std::memmove(text_ + kept, line.data(), line.size());
      kept += line.size();
    }
    at += line.size();
  }
  length_ = kept;
}

bool StateText::set(std::string_view key, std::string_view value) {
  remove(key);
  const bool needsNewline = length_ > 0 && text_[length_ - 1] != '\n';
  const std::size_t extra = (needsNewline ? 1 : 0) + key.size() + 1 + value.size() + 1;
  if (length_ + extra > kCapacity) {
    return false;
  }
  if (needsNewline) {
    text_[length_++] = '\n';
  }
  std::memcpy(text_ + length_, key.data(), key.size());
  length_ += key.size();
  text_[length_++] = '=';
  std::memcpy(text_ + length_, value.data(), value.size());
  length_ += value.size();
  text_[length_++] = '\n';
  return true;
}

bool StateText::setInt(std::string_view key, int64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return ec == std::errc() && set(key, std::string_view(digits, end - digits));
}

bool unescapeInto(std::string_view value, unsigned char* out, std::size_t size) {
  std::memset(out, 0, size);
  std::size_t n = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      if (++i == value.size()) {
        return false;
      }
      switch (value[i]) {
      case '\\': c = '\\'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'x': {
        const int hi = i + 1 < value.size() ? hexDigit(value[i + 1]) : -1;
        const int lo = i + 2 < value.size() ? hexDigit(value[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          return false;
        }
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return false;
      }
    }
    if (n < size) {
      out[n++] = static_cast<unsigned char>(c);
    }
  }
  return true;
}

}  // namespace vuvivi
