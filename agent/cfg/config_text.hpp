#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cfg {

// The device configuration: section → key → value. On disk one "section/key=value" line per
// setting, split over the main file and "private.cfg" beside it.
using Section = std::map<std::string, std::string>;
using Configuration = std::map<std::string, Section>;

// The longest line the parser accepts, without its line end.
inline constexpr std::size_t kMaxLineLength = 65536;

// One parsed line.
struct lineData {
  std::string name;  // the section
  std::string key;
  std::string value;
};

// The lines of a configuration, as they go to the two files.
struct generatedText {
  std::string cfg;         // the main file
  std::string privateCfg;  // "private.cfg"
};

// True for the settings kept in "private.cfg" ("web/pass", "web/uname").
bool isPrivate(std::string_view section, std::string_view key);

// "private.cfg" in the directory of the main file.
std::string getPathPrivate(const std::string& path);

// One line, numbered `lineNumber` from 1; the line must already be trimmed and not empty.
common::Result<lineData> parseLine(std::string_view line, int lineNumber);

// A whole configuration text. Fails on the first bad line, with nothing of what came before.
common::Result<Configuration> parse(std::string_view text);

// The same, read from a file; open and read failures name the path.
common::Result<Configuration> parseFile(const std::string& path);

// The lines of `config` for the two files, private settings apart. Refuses a name or value
// that would not read back as the same single setting: a line end anywhere, a "/" in a
// section or a "=" in a key.
common::Result<generatedText> generate(const Configuration& config);

// Lays the settings of the private file over those of the main file.
void overlay(Configuration& config, const Configuration& privateConfig);

}  // namespace cfg
