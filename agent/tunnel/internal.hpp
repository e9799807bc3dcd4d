#pragma once

// What the tunnel library's files share; not part of its interface.

#include <string>
#include <string_view>

namespace tunnel::detail {

// A tool's output with its lines joined by single spaces: the form its sentences and lists
// are searched in.
std::string joinLines(std::string_view text);

// Whether any byte is a control character (line breaks included).
bool hasControl(std::string_view text);

// Whether the text stands as exactly one parameter of a command line: not empty, no blank,
// no control character.
bool isOneWord(std::string_view text);

}  // namespace tunnel::detail
