/*
 * Turns configuration text into a nested map and back. A text comes in whole through parse() or in
 * blocks through parseFile(); both drive a parser whose feed() may run many times before one
 * finish() hands the map over. feed() cuts off lines, and endLine() passes those that aren't blank
 * to parseLine(), which splits them into section, key and value. In the other direction generate()
 * checks the settings, then writes them to two texts as isPrivate() decides, and overlay() merges
 * the two maps read back from them.
 */
#include "cfg/config_text.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/files.hpp"
#include "logging/logger.hpp"

namespace cfg {
namespace {

const std::array<std::string_view, 2> privateList{"web/pass", "web/uname"};

constexpr std::string_view kSpace = " \t\n\v\f\r";

// An all-blank text gives an empty view, which endLine() takes as a line without a setting. The
// view points into the text behind `s` and must not outlive it.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Splits a text that arrives in pieces into lines and parses them, so that a file is never
// held whole and an endless line costs no more than the longest one accepted.
class parser {
public:
  // `source` names the file in the reader's own errors; the format's errors keep their text.
  explicit parser(std::string source = {}) : source_(std::move(source)) {}

  // Collects bytes in `pending_` up to the next line feed, so a line cut by the end of a block
  // goes on with the next call: "a/b=1\nc/" parses the first line and keeps "c/". After an error
  // the parser must not be fed again, as `pending_` still holds the refused line.
  common::Error feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      pending_.append(chunk.substr(0, end));
      // A carriage return before the line feed may still come off.
      if (pending_.size() > kMaxLineLength + 1) {
        return tooLong();
      }
      if (end == std::string_view::npos) {
        return {};
      }
      chunk.remove_prefix(end + 1);
      if (auto err = endLine()) {
        return err;
      }
    }
    return {};
  }

  common::Result<Configuration> finish() {
    // A last line without a line feed is still pending here. After a final line feed nothing is,
    // so no extra line is counted.
    if (!pending_.empty()) {
      if (auto err = endLine()) {
        return err;
      }
    }
    logging::Infof("Parsed data with %d lines", lines_);
    return std::move(config_);
  }

private:
  common::Error tooLong() const {
    // `lines_` counts finished lines and is raised only after the length checks, so the line at
    // fault is one further.
    common::Error err("line " + std::to_string(lines_ + 1) + " is longer than " +
                      std::to_string(kMaxLineLength) + " bytes");
    return source_.empty() ? err : err.wrap("read " + source_);
  }

  common::Error endLine() {
    if (!pending_.empty() && pending_.back() == '\r') {
      pending_.pop_back();
    }
    // Of the 65537 bytes feed() lets through, the last must have been a carriage return, taken off
    // above; otherwise the line is one byte too long.
    if (pending_.size() > kMaxLineLength) {
      return tooLong();
    }
    ++lines_;
    const std::string_view line = trim(pending_);
    if (!line.empty()) {
      auto data = parseLine(line, lines_);
      if (!data) {
        return data.error();
      }
      config_[data->name].insert_or_assign(std::move(data->key), std::move(data->value));
    }
    pending_.clear();
    return {};
  }

  std::string source_;
  std::string pending_;
  int lines_ = 0;
  Configuration config_;
};

// A line of the file format, or why it would not read back as the same one setting.
common::Error checkSetting(const std::string& section, const std::string& key,
                           const std::string& value) {
  constexpr std::string_view kLineEnds = "\r\n";
  // A line feed would start another line, and a carriage return at the end of the line would be
  // dropped in reading. The message leaves the value out, which may be a private one.
  if (section.find_first_of(kLineEnds) != std::string::npos ||
      key.find_first_of(kLineEnds) != std::string::npos ||
      value.find_first_of(kLineEnds) != std::string::npos) {
    return common::Error("line end in the setting " + section + "/" + key);
  }
  // parseLine() splits at the first slash: section "a/b" with key "c" would come back as section
  // "a" with key "b/c".
  if (section.find('/') != std::string::npos) {
    return common::Error("'/' in the section name " + section);
  }
  // The first equals sign ends the key: "a=b" with value "c" would come back as key "a" with value
  // "b=c".
  if (key.find('=') != std::string::npos) {
    return common::Error("'=' in the key name " + section + "/" + key);
  }
  return {};
}

}  // namespace

bool isPrivate(std::string_view section, std::string_view key) {
  for (const std::string_view name : privateList) {
    // The sizes are compared first, which keeps the index of the slash inside `name`.
    if (name.size() == section.size() + 1 + key.size() && name.starts_with(section) &&
        name[section.size()] == '/' && name.ends_with(key)) {
      return true;
    }
  }
  return false;
}

std::string getPathPrivate(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return "./private.cfg";
  }
  // For "/db.cfg" the part before the slash is empty, which gives "/private.cfg".
  return path.substr(0, slash) + "/private.cfg";
}

common::Result<lineData> parseLine(std::string_view line, int lineNumber) {
  const auto slash = line.find('/');
  if (slash == std::string_view::npos) {
    return common::Error(
        logging::Sprintf("Expected '/': failed to parse line %d: %s", lineNumber, line));
  }
  // The equals sign is searched for only after the slash, so "a=b/c" fails although it contains
  // one.
  const std::string_view rest = line.substr(slash + 1);
  const auto equals = rest.find('=');
  if (equals == std::string_view::npos) {
    return common::Error(
        logging::Sprintf("Expected '=': Failed to parse line %d: %s", lineNumber, line));
  }
  return lineData{std::string(line.substr(0, slash)), std::string(trim(rest.substr(0, equals))),
                  std::string(trim(rest.substr(equals + 1)))};
}

common::Result<Configuration> parse(std::string_view text) {
  parser p;
  if (auto err = p.feed(text)) {
    return err;
  }
  return p.finish();
}

common::Result<Configuration> parseFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return common::PathError("open", path, errno);
  }
  parser p(path);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int err = errno;
      ::close(fd);
      return common::PathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    if (auto err = p.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
      ::close(fd);
      return err;
    }
  }
  ::close(fd);
  return p.finish();
}

common::Result<generatedText> generate(const Configuration& config) {
  // All settings are checked before the first line is built or logged, so a refused configuration
  // leaves no partial text.
  for (const auto& [section, keys] : config) {
    for (const auto& [key, value] : keys) {
      if (auto err = checkSetting(section, key, value)) {
        return err.wrap("Failed to generate data");
      }
    }
  }
  logging::Infof("Generating data from map (size=%d)", config.size());
  generatedText out;
  for (const auto& [section, keys] : config) {
    for (const auto& [key, value] : keys) {
      std::string line = section;
      line.append("/").append(key).append("=").append(value);
      if (isPrivate(section, key)) {
        out.privateCfg.append(line).append("\n");
      } else {
        // Logged without its line feed: the logger ends every message with one.
        logging::Infof("Generating line: %s", line);
        out.cfg.append(line).append("\n");
      }
    }
  }
  return out;
}

void overlay(Configuration& config, const Configuration& privateConfig) {
  for (const auto& [section, keys] : privateConfig) {
    for (const auto& [key, value] : keys) {
      // Settings are added or replaced, never removed, and a private section without keys creates
      // none in `config`.
      config[section].insert_or_assign(key, value);
    }
  }
}

}  // namespace cfg
