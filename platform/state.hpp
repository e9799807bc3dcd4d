#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The simulated device state: a small text file of "key=value" lines that an operator or a
// test edits with a shell one-liner. Blank lines and lines starting with '#' are ignored and
// the last line of a key wins, so appending a line overrides a value. Held in a fixed buffer
// because the indicator updates it from a signal handler.
namespace vuvivi {

class StateText {
public:
  static constexpr std::size_t kCapacity = 32768;

  // A missing file is an empty state. False when the file cannot be read or is too large.
  bool load(const char* path);
  bool save(const char* path) const;

  // The raw value of the key's last line, without the line end.
  std::optional<std::string_view> get(std::string_view key) const;
  // The value as a number (decimal, or hexadecimal after "0x"; surrounding blanks ignored).
  // Missing keys give `fallback`; malformed values give nothing.
  std::optional<int64_t> getInt(std::string_view key, int64_t fallback) const;

  // Drops every line of the key and appends "key=value". False when it does not fit.
  bool set(std::string_view key, std::string_view value);
  bool setInt(std::string_view key, int64_t value);
  void remove(std::string_view key);

private:
  char text_[kCapacity] = {};
  std::size_t length_ = 0;
};

// The state file and the journal, under $DEVICE_ROOT when set.
inline constexpr std::string_view kStatePath = "/var/lib/vuvivi/state";
// The indicator's two elements, "led.0=N\nled.1=N\n", rewritten in place: they change twice a
// second for the life of the adapter, too often for the state file's read and rename.
inline constexpr std::string_view kLedPath = "/var/lib/vuvivi/led";
inline constexpr std::string_view kJournalPath = "/var/log/vuvivi.journal";

// Texts are stored with backslash escapes (\\ \n \r \t \xHH) so every value stays on one line.
// Unescapes into `out`, cut at `size` bytes and zero-padded; false on a malformed escape.
bool unescapeInto(std::string_view value, unsigned char* out, std::size_t size);

}  // namespace vuvivi
