#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One journal line per action: "<UTC time> <function> name=value ...". Built in a fixed buffer
// without the heap or stdio, because the indicator is driven from signal handlers.
namespace vuvivi {

class JournalLine {
public:
  explicit JournalLine(std::string_view function);

  JournalLine& number(std::string_view name, int64_t value);
  // A text in double quotes; '"', '\' and bytes outside printable ASCII are escaped.
  JournalLine& text(std::string_view name, std::string_view value);
  JournalLine& address(std::string_view name, const unsigned char* octets);
  // Several texts, each quoted, separated by commas.
  JournalLine& texts(std::string_view name, const std::string_view* values, std::size_t count);

  // Appends the line to the journal file; false when it cannot be written.
  bool write() const;

private:
  void raw(std::string_view part);
  void rawNumber(int64_t value, int width);
  void quoted(std::string_view value);

  char buf_[4096];
  std::size_t length_ = 0;
  bool truncated_ = false;
};

}  // namespace vuvivi
