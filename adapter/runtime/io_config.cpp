#include "runtime/io_config.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/device_path.hpp"
#include "runtime/log.hpp"

AdapterConfigBlock AdapterConfig;

namespace {

// Far more than ten connection lines with comments; a larger file is not a configuration.
constexpr std::size_t kMaxFileBytes = 8192;
char fileText[kMaxFileBytes + 1];

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

void fail(IoConfigError* err, std::uint32_t line, const char* what) {
  err->line = line;
  std::snprintf(err->what, sizeof err->what, "%s", what);
}

// One word of the line starting at *pos; empty when the line has no more.
struct Word {
  const char* start;
  std::size_t length;
};

Word nextWord(const char* line, std::size_t end, std::size_t* pos) {
  while (*pos < end && isSpace(line[*pos])) {
    ++*pos;
  }
  const std::size_t start = *pos;
  while (*pos < end && !isSpace(line[*pos])) {
    ++*pos;
  }
  return Word{line + start, *pos - start};
}

bool wordIs(const Word& w, const char* text) {
  return w.length == std::strlen(text) && std::memcmp(w.start, text, w.length) == 0;
}

// "<key>=<decimal words>" with the value at most kAssemblyMaxWords. Returns false and sets
// `err` otherwise.
bool parseSize(const Word& w, const char* key, std::uint32_t* value, std::uint32_t line,
               IoConfigError* err) {
  const std::size_t keyLength = std::strlen(key);
  char what[96];
  if (w.length <= keyLength + 1 || std::memcmp(w.start, key, keyLength) != 0 ||
      w.start[keyLength] != '=') {
    std::snprintf(what, sizeof what, "expected %s=<words>", key);
    fail(err, line, what);
    return false;
  }
  std::uint32_t v = 0;
  for (std::size_t i = keyLength + 1; i < w.length; ++i) {
    const char c = w.start[i];
    if (c < '0' || c > '9') {
      std::snprintf(what, sizeof what, "%s size is not a number of words", key);
      fail(err, line, what);
      return false;
    }
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > kAssemblyMaxWords) {
      std::snprintf(what, sizeof what, "%s size above %u words", key,
                    static_cast<unsigned>(kAssemblyMaxWords));
      fail(err, line, what);
      return false;
    }
  }
  *value = v;
  return true;
}

}  // namespace

bool eips_ioConfig_parse(const char* text, std::size_t length, AdapterConfigBlock* out,
                         IoConfigError* err) {
  *out = AdapterConfigBlock{};
  AdapterConfigBlock parsed{};
  std::uint32_t line = 0;
  std::size_t at = 0;
  while (at < length) {
    ++line;
    std::size_t end = at;
    while (end < length && text[end] != '\n') {
      ++end;
    }
    const char* l = text + at;
    std::size_t lineEnd = end - at;
    for (std::size_t i = 0; i < lineEnd; ++i) {
      if (l[i] == '#') {
        lineEnd = i;  // a comment runs to the end of the line
        break;
      }
      if (l[i] == '\0') {
        fail(err, line, "NUL byte in the text");
        return false;
      }
    }
    at = end + 1;
    std::size_t pos = 0;
    const Word keyword = nextWord(l, lineEnd, &pos);
    if (keyword.length == 0) {
      continue;
    }
    if (!wordIs(keyword, "connection")) {
      fail(err, line, "expected \"connection input=<words> output=<words>\"");
      return false;
    }
    if (parsed.connectionCount == static_cast<std::uint32_t>(kIoConnections)) {
      fail(err, line, "more than 10 connections");
      return false;
    }
    AdapterConfigConnection& c = parsed.connections[parsed.connectionCount];
    if (!parseSize(nextWord(l, lineEnd, &pos), "input", &c.inputSize, line, err) ||
        !parseSize(nextWord(l, lineEnd, &pos), "output", &c.outputSize, line, err)) {
      return false;
    }
    if (nextWord(l, lineEnd, &pos).length != 0) {
      fail(err, line, "text after the output size");
      return false;
    }
    ++parsed.connectionCount;
  }
  *out = parsed;
  return true;
}

void eips_ioConfig_load() {
  AdapterConfig = AdapterConfigBlock{};
  char path[512];
  if (!eips_devicePath(kIoConfigFile, path, sizeof path)) {
    return;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      eips_logAlways(LOG_ERR, "%s: %s; I/O disabled", path, std::strerror(errno));
    }
    return;
  }
  std::size_t n = 0;
  bool tooLarge = false;
  int readError = 0;
  for (;;) {
    const ssize_t got = read(fd, fileText + n, kMaxFileBytes + 1 - n);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      readError = errno;
      break;
    }
    if (got == 0) {
      break;
    }
    n += static_cast<std::size_t>(got);
    if (n > kMaxFileBytes) {
      tooLarge = true;
      break;
    }
  }
  close(fd);
  IoConfigError err{};
  bool ok;
  if (readError != 0) {
    fail(&err, 0, std::strerror(readError));
    ok = false;
  } else if (tooLarge) {
    fail(&err, 0, "file larger than 8192 bytes");
    ok = false;
  } else {
    ok = eips_ioConfig_parse(fileText, n, &AdapterConfig, &err);
  }
  if (!ok) {
    eips_logAlways(LOG_ERR, "%s:%u: %s; I/O disabled", path, static_cast<unsigned>(err.line),
                   err.what);
  }
}
