#include "journal.hpp"

#include <cstring>

#include <time.h>

#include "device_files.hpp"
#include "state.hpp"

namespace vuvivi {
namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian); gmtime_r is not among the
// functions a signal handler may call.
void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

JournalLine::JournalLine(std::string_view function) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = now.tv_sec;
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t secondOfDay = seconds - days * 86400;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  rawNumber(year, 4);
  raw("-");
  rawNumber(month, 2);
  raw("-");
  rawNumber(day, 2);
  raw("T");
  rawNumber(secondOfDay / 3600, 2);
  raw(":");
  rawNumber(secondOfDay / 60 % 60, 2);
  raw(":");
  rawNumber(secondOfDay % 60, 2);
  raw(".");
  rawNumber(now.tv_nsec / 1000000, 3);
  raw("Z ");
  raw(function);
}

JournalLine& JournalLine::number(std::string_view name, int64_t value) {
  raw(" ");
  raw(name);
  raw("=");
  rawNumber(value, 1);
  return *this;
}

JournalLine& JournalLine::text(std::string_view name, std::string_view value) {
  raw(" ");
  raw(name);
  raw("=");
  quoted(value);
  return *this;
}

JournalLine& JournalLine::address(std::string_view name, const unsigned char* octets) {
  raw(" ");
  raw(name);
  raw("=");
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      raw(".");
    }
    rawNumber(octets[i], 1);
  }
  return *this;
}

JournalLine& JournalLine::texts(std::string_view name, const std::string_view* values,
                                std::size_t count) {
  raw(" ");
  raw(name);
  raw("=");
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      raw(",");
    }
    quoted(values[i]);
  }
  return *this;
}

bool JournalLine::write() const {
  char line[sizeof buf_ + 8];
  std::memcpy(line, buf_, length_);
  std::size_t n = length_;
  if (truncated_) {
    static constexpr std::string_view kMark = " ...";
    std::memcpy(line + n, kMark.data(), kMark.size());
    n += kMark.size();
  }
  line[n++] = '\n';
  const PathBuf path = devicePath(kJournalPath);
  return path.ok && appendToFile(path.text, std::string_view(line, n));
}

void JournalLine::raw(std::string_view part) {
  if (length_ + part.size() > sizeof buf_) {
    truncated_ = true;
    return;
  }
  std::memcpy(buf_ + length_, part.data(), part.size());
  length_ += part.size();
}

void JournalLine::rawNumber(int64_t value, int width) {
  char digits[24];
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n < width) {
    digits[sizeof digits - 1 - n++] = '0';
  }
  if (negative) {
    digits[sizeof digits - 1 - n++] = '-';
  }
  raw(std::string_view(digits + sizeof digits - n, static_cast<std::size_t>(n)));
}

void JournalLine::quoted(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  raw("\"");
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', c};
      raw(std::string_view(escaped, 2));
    } else if (c == '\n') {
      raw("\\n");
    } else if (byte < 0x20 || byte > 0x7E) {
      const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
      raw(std::string_view(escaped, 4));
    } else {
      raw(std::string_view(&c, 1));
    }
  }
  raw("\"");
}

}  // namespace vuvivi
