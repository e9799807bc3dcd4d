/*
 * Builds text from a format and an array of typed operands, reporting mistakes inside the output
 * as "%!" notes instead of failing. SprintfArgs reads one directive at a time into Flags, takes
 * operands strictly in order, with those for '*' before the value, and hands the value to a fresh
 * Printer. The Printer chooses by operand kind and then by verb, and appends to the caller's
 * string, usually through pad, which applies the width. SprintArgs has no format and joins the
 * operands in their default form through the same Printer. Digits of floats come from
 * std::to_chars, while signs, padding and the # flag are applied here.
 */
#include "logging/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace logging {
namespace {

using Kind = FormatArg::Kind;

// Index 16 is the letter of the 0x prefix.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";

// A larger width or precision is a mistake in the format, not a layout; refusing it keeps a
// typo from allocating megabytes.
constexpr int kMaxWidth = 1000000;

constexpr char32_t kMaxRune = 0x10FFFF;
// The replacement character may also occur correctly encoded in a text, where it is three bytes
// long. Callers of decodeRune therefore take it for an error only together with length 1.
constexpr char32_t kRuneError = 0xFFFD;

// Every byte value as a one-character text, so that a char operand can point at its text.
constexpr std::array<char, 256> kByteText = [] {
  std::array<char, 256> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i);
  }
  return bytes;
}();

// Bytes of the form 10xxxxxx. In "é", which is C3 A9, only A9 is one.
bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Counts the bytes that do not continue a character, so "é" counts as 1. Malformed text is not
// rejected; its stray continuation bytes just add nothing.
std::size_t runeCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !isContinuation(c); }));
}

// Length of the UTF-8 sequence that `lead` starts; 1 for a stray byte.
std::size_t sequenceLength(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b >= 0xF0 && b <= 0xF7)
    return 4;
  // F0 to F7 are dealt with above, so what exceeds EF here is F8 to FF, which starts no sequence.
  if (b >= 0xE0)
    return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0)
    return 2;
  return 1;
}

// D800 to DFFF are the UTF-16 surrogates, which are not characters and have no valid UTF-8 form.
bool validRune(char32_t r) {
  return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF);
}

// Encodes in one to four bytes, with the replacement character for an invalid value. For example
// 20AC lies below 10000 and becomes E2 82 AC.
void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes the sequence at s[i]; a malformed one gives kRuneError and length 1.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& length) {
  // The index must lie within the text. The length stays 1 until the whole sequence has proved
  // valid, so after an error the caller moves on by a single byte and tries again from there.
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b0 < 0x80)
    return b0;
  const std::size_t n = sequenceLength(s[i]);
  // The second test catches a sequence cut off by the end of the text, before the loop could read
  // past it.
  if (n == 1 || i + n > s.size())
    return kRuneError;
  // Keeps the payload bits of the lead byte: the mask is 1F for two bytes, 0F for three and 07 for
  // four.
  char32_t r = b0 & (0x7FU >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if (!isContinuation(s[i + k]))
      return kRuneError;
    r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
  }
  // Overlong forms are as malformed as stray bytes.
  constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example C0 80 decodes to 0, which is below 80 hexadecimal, the least value that needs two
  // bytes.
  if (r < kMinForLength[n] || !validRune(r))
    return kRuneError;
  length = n;
  return r;
}

// Writes exactly `digits` lower-case digits, leading zeros included: the value 7 with two digits
// gives "07".
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerDigits[(value >> shift) & 0xFU];
  }
}

// Quotes for %q: control bytes and malformed UTF-8 as escapes,
// well-formed multi-byte characters kept unless `asciiOnly`.
void appendQuoted(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      ++i;
      // Only the quote in use is escaped, so a double quote inside single quotes stays as it is.
      if (c == quote || c == '\\') {
        out += '\\';
        out += c;
        continue;
      }
      if (b >= 0x20 && b < 0x7F) {
        out += c;
        continue;
      }
      // What is left of ASCII here is the control bytes and 7F; those without a letter of their
      // own come out as, for example, \x00.
      out += '\\';
      switch (c) {
      case '\a': out += 'a'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      case '\v': out += 'v'; break;
      default: out += 'x'; appendHex(out, b, 2);
      }
      continue;
    }
    std::size_t length = 0;
    const char32_t r = decodeRune(s, i, length);
    // Only the one offending byte is escaped. A correctly encoded replacement character has length
    // 3 and goes on to the branches below.
    if (r == kRuneError && length == 1) {
      out += "\\x";
      appendHex(out, b, 2);
    } else if (asciiOnly) {
      out += r < 0x10000 ? "\\u" : "\\U";
      appendHex(out, r, r < 0x10000 ? 4 : 8);
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out += quote;
}

// Text in backquotes has no escapes, so anything that would need one rules it out: a backquote, a
// control byte other than tab, or malformed UTF-8.
bool canBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '`' || b == 0x7F || (b < 0x20 && b != '\t'))
      return false;
    std::size_t length = 0;
    if (decodeRune(s, i, length) == kRuneError && length == 1 && b >= 0x80)
      return false;
    i += length;
  }
  return true;
}

// One directive's flags, width and precision.
struct Flags {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  bool sharpV = false;  // %#v: the operand's literal form
  bool widPresent = false;
  bool precPresent = false;
  // Counts only while widPresent is set, and is not negative by the time a Printer gets it:
  // SprintfArgs turns a negative '*' width into the minus flag.
  int wid = 0;
  int prec = 0;
};

// Formats one operand for one verb into `out`.
class Printer {
public:
  // The flags are copied because the methods below change them while formatting. The output and
  // the verb's text are only referred to, so both must outlive the Printer.
  Printer(std::string& out, const Flags& flags, std::string_view verbText)
      : out_(out), f_(flags), verbText_(verbText) {}

  void printArg(const FormatArg& a, char verb) {
    switch (a.kind) {
    case Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(a.b ? "true" : "false");
      } else {
        badVerb(a);
      }
      return;
    case Kind::Int: {
      const bool negative = a.i < 0;
      const auto bits = static_cast<std::uint64_t>(a.i);
      // Negating as unsigned also works for the smallest 64-bit integer, whose magnitude no signed
      // value can hold. The untouched bits go along for %c, %q and %U, where a negative operand
      // counts as a very large number.
      printInteger(a, negative ? ~bits + 1 : bits, negative, bits, true, verb);
      return;
    }
    case Kind::Uint: printInteger(a, a.u, false, a.u, false, verb); return;
    case Kind::Float: printFloat(a, verb); return;
    case Kind::Text: printText(a, a.text, verb); return;
    case Kind::Other: printText(a, a.owned, verb); return;
    }
  }

private:
  void writePadding(int n) {
    if (n > 0) {
      out_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
    }
  }

  // Width counts characters, not bytes.
  void pad(std::string_view s) {
    const std::size_t count = runeCount(s);
    // With width 5, "é" gets four spaces although it is two bytes long. Text wider than the width
    // is never cut.
    const int fill = f_.widPresent && count < static_cast<std::size_t>(f_.wid)
                         ? f_.wid - static_cast<int>(count)
                         : 0;
    if (!f_.minus) {
      writePadding(fill);
    }
    out_ += s;
    if (f_.minus) {
      writePadding(fill);
    }
  }

  // For results that must not get zeros on their left, such as "-5", where they would land before
  // the sign. The flag is put back afterwards.
  void padNoZero(std::string_view s) {
    const bool zero = f_.zero;
    f_.zero = false;
    pad(s);
    f_.zero = zero;
  }

  void badVerb(const FormatArg& a);

  void printInteger(const FormatArg& a, std::uint64_t magnitude, bool negative, std::uint64_t bits,
                    bool isSigned, char verb) {
    switch (verb) {
    case 'v':
      if (f_.sharpV && !isSigned) {
        // SprintfArgs has moved the # flag into sharpV, so it is set again here to get the prefix:
        // 255 unsigned prints as 0xff under %#v, while a signed 255 stays decimal.
        f_.sharp = true;
        fmtInteger(magnitude, negative, 16, kLowerDigits);
        return;
      }
      [[fallthrough]];
    case 'd': fmtInteger(magnitude, negative, 10, kLowerDigits); return;
    case 'b': fmtInteger(magnitude, negative, 2, kLowerDigits); return;
    case 'o': fmtInteger(magnitude, negative, 8, kLowerDigits); return;
    case 'x': fmtInteger(magnitude, negative, 16, kLowerDigits); return;
    case 'X': fmtInteger(magnitude, negative, 16, kUpperDigits); return;
    case 'c': fmtC(bits); return;
    case 'q': fmtQc(bits); return;
    case 'U': fmtUnicode(bits); return;
    default: badVerb(a);
    }
  }

  // Builds the number backwards, lowest digit first, then zeros, prefix and sign, and reverses it
  // at the end. For -42 with %06d the precision becomes 5, the text grows from "24" to "24000" and
  // "24000-", and the result is "-00042".
  void fmtInteger(std::uint64_t u, bool negative, unsigned base, std::string_view digits) {
    int prec = 0;
    if (f_.precPresent) {
      prec = f_.prec;
      // An explicit precision of 0 prints no digit for the value 0; only the width remains, filled
      // with spaces.
      if (prec == 0 && u == 0) {
        padNoZero("");
        return;
      }
    } else if (f_.zero && f_.widPresent) {
      // Zero padding is a precision that leaves room for the sign.
      prec = f_.wid;
      if (negative || f_.plus || f_.space) {
        --prec;
      }
    }
    std::string reversed;
    // The body runs at least once, so that 0 yields a digit.
    do {
      reversed += digits[u % base];
      u /= base;
    } while (u != 0);
    if (static_cast<int>(reversed.size()) < prec) {
      reversed.append(static_cast<std::size_t>(prec) - reversed.size(), '0');
    }
    if (f_.sharp) {
      if (base == 2) {
        // Prefixes are added back to front, since the text is still reversed.
        reversed += "b0";
      } else if (base == 8 && reversed.back() != '0') {
        // An octal number needs only a leading zero, so none is added when the value is 0 or the
        // precision has already supplied one.
        reversed += '0';
      } else if (base == 16) {
        reversed += digits[16];
        reversed += '0';
      }
    }
    if (negative) {
      reversed += '-';
    } else if (f_.plus) {
      reversed += '+';
    } else if (f_.space) {
      reversed += ' ';
    }
    std::reverse(reversed.begin(), reversed.end());
    padNoZero(reversed);
  }

  static char32_t toRune(std::uint64_t bits) {
    // Compared before narrowing to 32 bits; otherwise 2^32 + 65 would come out as the letter A.
    // Surrogates pass here and are replaced in appendRune.
    return bits > kMaxRune ? kRuneError : static_cast<char32_t>(bits);
  }

  void fmtC(std::uint64_t bits) {
    std::string s;
    appendRune(s, toRune(bits));
    pad(s);
  }

  void fmtQc(std::uint64_t bits) {
    std::string rune;
    appendRune(rune, toRune(bits));
    std::string s;
    appendQuoted(s, rune, '\'', f_.plus);
    pad(s);
  }

  // Prints the number itself and not a replacement for invalid characters. At least four digits
  // appear, as in U+0041, and a precision matters only when it is above 4.
  void fmtUnicode(std::uint64_t bits) {
    std::string s = "U+";
    std::string hex;
    do {
      hex += kUpperDigits[bits & 0xFU];
      bits >>= 4;
    } while (bits != 0);
    const int prec = f_.precPresent && f_.prec > 4 ? f_.prec : 4;
    if (static_cast<int>(hex.size()) < prec) {
      hex.append(static_cast<std::size_t>(prec) - hex.size(), '0');
    }
    s.append(hex.rbegin(), hex.rend());
    padNoZero(s);
  }

  void printFloat(const FormatArg& a, char verb) {
    switch (verb) {
    // A precision of -1 asks for the shortest digits that read back as the same value; %e and %f
    // use 6 instead. A precision given in the format overrides either.
    case 'v': fmtFloat(a.f, a.f32, 'g', -1); return;
    case 'g':
    case 'G': fmtFloat(a.f, a.f32, verb, -1); return;
    case 'e':
    case 'E':
    case 'f':
    case 'F': fmtFloat(a.f, a.f32, verb, 6); return;
    default: badVerb(a);
    }
  }

  void fmtFloat(double v, bool f32, char verb, int prec);

  void printText(const FormatArg& a, std::string_view s, char verb) {
    switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        pad(truncate(s));
      }
      return;
    case 's': pad(truncate(s)); return;
    case 'q': fmtQ(s); return;
    case 'x': fmtSx(s, kLowerDigits); return;
    case 'X': fmtSx(s, kUpperDigits); return;
    default: badVerb(a);
    }
  }

  // Precision on a text limits the number of characters.
  std::string_view truncate(std::string_view s) const {
    if (!f_.precPresent)
      return s;
    // Counts the characters still allowed and cuts at the start of the first one too many, so no
    // character is split: "héllo" with precision 2 is cut at byte 3 and gives "hé".
    int left = f_.prec;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!isContinuation(s[i]) && left-- == 0) {
        return s.substr(0, i);
      }
    }
    return s;
  }

  void fmtQ(std::string_view s) {
    // Cut before quoting, so the precision applies to the text and not to quotes or escapes.
    s = truncate(s);
    std::string quoted;
    if (f_.sharp && canBackquote(s)) {
      quoted.reserve(s.size() + 2);
      quoted += '`';
      quoted += s;
      quoted += '`';
    } else {
      appendQuoted(quoted, s, '"', f_.plus);
    }
    pad(quoted);
  }

  void fmtSx(std::string_view s, std::string_view digits) {
    std::size_t length = s.size();
    // Here the precision counts bytes of the operand, unlike for %s, where it counts characters.
    if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length) {
      length = static_cast<std::size_t>(f_.prec);
    }
    if (length == 0) {
      if (f_.widPresent) {
        writePadding(f_.wid);
      }
      return;
    }
    std::string hex;
    for (std::size_t i = 0; i < length; ++i) {
      // The # flag alone puts one prefix in front, while a space flag separates the bytes, and
      // both together prefix each byte. "hi" gives 6869, 0x6869 with #, "68 69" with a space, and
      // "0x68 0x69" with both.
      if (i == 0 ? f_.sharp : f_.space) {
        if (i > 0) {
          hex += ' ';
        }
        if (f_.sharp) {
          hex += '0';
          hex += digits[16];
        }
      }
      const auto b = static_cast<unsigned char>(s[i]);
      hex += digits[b >> 4];
      hex += digits[b & 0xFU];
    }
    pad(hex);
  }

  std::string& out_;
  Flags f_;
  std::string_view verbText_;
};

void appendDefault(std::string& out, const FormatArg& a) {
  // Fresh flags keep the width and precision of a failed directive out of its report.
  Printer(out, Flags{}, "v").printArg(a, 'v');
}

// "type=value" as in the reports of a bad verb or surplus operands; a streamed operand has
// no type name to show.
void appendTyped(std::string& out, const FormatArg& a) {
  switch (a.kind) {
  case Kind::Text: out += "string="; break;
  case Kind::Bool: out += "bool="; break;
  case Kind::Int: out += "int="; break;
  case Kind::Uint: out += "uint="; break;
  case Kind::Float: out += a.f32 ? "float32=" : "float64="; break;
  case Kind::Other: break;
  }
  appendDefault(out, a);
}

// For example %d with the text "hi" gives %!d(string=hi). The value is printed with 'v', which
// every kind accepts, so this cannot lead back here.
void Printer::badVerb(const FormatArg& a) {
  out_ += "%!";
  out_ += verbText_;
  out_ += '(';
  appendTyped(out_, a);
  out_ += ')';
}

// The shortest digits that read back as `v` (v >= 0) and the decimal exponent of the first.
void shortestDigits(double v, bool f32, std::string& digits, int& exponent) {
  std::array<char, 64> buf{};
  // 1234.5 is written as 1.2345e+03 and taken apart into the digits 12345 and the exponent 3. A
  // float32 has to be converted as float: 0.1 then has the single digit 1, whereas the same value
  // as a double needs 0.10000000149011612.
  const auto result =
      f32 ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                          std::chars_format::scientific)
          : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(result.ptr - buf.data()));
  const std::size_t e = text.find('e');
  digits.clear();
  for (const char c : text.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  std::string_view exp = text.substr(e + 1);
  const bool negative = exp.front() == '-';
  // The sign is taken off by hand because std::from_chars does not accept a '+'.
  exp.remove_prefix(1);
  exponent = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (negative) {
    exponent = -exponent;
  }
}

// The shortest form, as %v prints it: exponent notation below 1e-4 and from 1e+06 on.
void appendShortest(std::string& num, double v, bool f32, bool upper) {
  std::string digits;
  int exponent = 0;
  shortestDigits(v, f32, digits, exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 6) {
    num += digits[0];
    if (count > 1) {
      num += '.';
      num.append(digits, 1);
    }
    num += upper ? 'E' : 'e';
    num += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1e+06.
    if (magnitude < 10) {
      num += '0';
    }
    num += std::to_string(magnitude);
    return;
  }
  const int point = exponent + 1;  // digits before the decimal point
  // The three cases by example: 0.00012 has digits 12 and point -3, giving "0." then "000" then
  // "12"; 300 has the digit 3 and point 3, so two zeros follow; 12.5 has digits 125 and point 2,
  // so the point goes inside.
  if (point <= 0) {
    num += "0.";
    num.append(static_cast<std::size_t>(-point), '0');
    num += digits;
  } else if (point >= count) {
    num += digits;
    num.append(static_cast<std::size_t>(point - count), '0');
  } else {
    num.append(digits, 0, static_cast<std::size_t>(point));
    num += '.';
    num.append(digits, static_cast<std::size_t>(point));
  }
}

void appendWithPrecision(std::string& num, double v, char verb, int prec) {
  // Setting this bit turns an ASCII capital into its small letter, so both cases of a verb share
  // one notation.
  const char lower = static_cast<char>(verb | 0x20);
  const std::chars_format format = lower == 'e'   ? std::chars_format::scientific
                                   : lower == 'f' ? std::chars_format::fixed
                                                  : std::chars_format::general;
  // Fixed notation of the largest double has 309 integer digits.
  std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v, format, prec);
  buf.resize(static_cast<std::size_t>(result.ptr - buf.data()));
  // Expects a finite value, as fmtFloat ensures; the only 'e' in the buffer is then the
  // exponent's.
  if (verb == 'E' || verb == 'G') {
    std::replace(buf.begin(), buf.end(), 'e', 'E');
  }
  num += buf;
}

// The # flag: always a decimal point, and for %g the trailing zeros up to the precision.
void applySharp(std::string& num, char verb, int prec) {
  // Significant digits still owed; for the e and f verbs it starts at 0, so no zeros are added.
  // With %#g, 1.5 owes 6, its two digits leave 4, and the result is 1.50000.
  int digits = 0;
  if (verb == 'g' || verb == 'G') {
    digits = prec < 0 ? 6 : prec;
  }
  std::string tail;
  bool hasPoint = false;
  bool sawNonzero = false;
  // Starts at 1 because num[0] is the sign. The exponent is set aside in `tail`, so that point and
  // zeros go before it: 1e+06 becomes 1.00000e+06.
  for (std::size_t i = 1; i < num.size(); ++i) {
    const char c = num[i];
    if (c == '.') {
      hasPoint = true;
    } else if (c == 'e' || c == 'E') {
      tail = num.substr(i);
      num.resize(i);
      break;
    } else {
      // Zeros before the first other digit are not significant, so 0.01 uses up only one of the
      // six and becomes 0.0100000.
      sawNonzero = sawNonzero || c != '0';
      if (sawNonzero) {
        --digits;
      }
    }
  }
  if (!hasPoint) {
    // The value 0 never sets sawNonzero, yet its single zero counts as a digit: %#g gives 0.00000,
    // with five zeros after the point.
    if (num.size() == 2 && num[1] == '0') {
      --digits;
    }
    num += '.';
  }
  if (digits > 0) {
    num.append(static_cast<std::size_t>(digits), '0');
  }
  num += tail;
}

void Printer::fmtFloat(double v, bool f32, char verb, int prec) {
  if (f_.precPresent) {
    prec = f_.prec;
  }
  // The sign goes first, '+' for a positive value, so padding can go after it.
  std::string num(1, std::signbit(v) ? '-' : '+');
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num += "Inf";
  } else if (prec < 0) {
    appendShortest(num, std::fabs(v), f32, verb == 'G');
  } else {
    appendWithPrecision(num, std::fabs(v), verb, prec);
  }
  if (f_.space && num[0] == '+' && !f_.plus) {
    num[0] = ' ';
  }
  // Index 1 is the first character after the sign. Infinity keeps its '+' even when no flag asks
  // for one.
  if (num[1] == 'I' || num[1] == 'N') {
    // Not numbers: no zero padding, and NaN carries a sign only when asked to.
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) {
      s.remove_prefix(1);
    }
    padNoZero(s);
    return;
  }
  if (f_.sharp) {
    applySharp(num, verb, prec);
  }
  if (f_.plus || num[0] != '+') {
    // Zeros must go between sign and digits: -3.5 with %08.2f is "-3.50", five characters, so
    // three zeros follow the sign and give "-0003.50".
    if (f_.zero && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  // A '+' that nobody asked for is dropped here. With no sign left, pad may put zeros in front.
  pad(std::string_view(num).substr(1));
}

// Reads a decimal width or precision at format[i]; false when it is out of range.
bool parseNumber(std::string_view format, std::size_t& i, int& value, bool& present) {
  const std::size_t start = i;
  std::int64_t n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Once past the limit the number stops growing, so a long run of digits cannot overflow it.
    // The digits are still consumed, so parsing goes on at the verb.
    if (n <= kMaxWidth) {
      n = n * 10 + (format[i] - '0');
    }
    ++i;
  }
  // Having no digits at all is not an error: the function then returns true with `present` false.
  present = i > start;
  value = static_cast<int>(std::min<std::int64_t>(n, kMaxWidth));
  if (n > kMaxWidth) {
    present = false;
    value = 0;
    return false;
  }
  return true;
}

// Takes a '*' width or precision from the operands; false when there is no integer operand
// in range.
bool starOperand(const FormatArg* args, std::size_t count, std::size_t& argNum, int& value) {
  if (argNum >= count)
    return false;
  // The operand is used up even when it turns out unsuitable, so the next one goes to whatever the
  // directive needs after it.
  const FormatArg& a = args[argNum++];
  std::int64_t n = 0;
  if (a.kind == Kind::Int) {
    n = a.i;
  } else if (a.kind == Kind::Uint && a.u <= static_cast<std::uint64_t>(kMaxWidth)) {
    n = static_cast<std::int64_t>(a.u);
  } else {
    return false;
  }
  // Negative values within the limit are accepted, and SprintfArgs gives them their meaning for
  // width or precision.
  if (n > kMaxWidth || n < -kMaxWidth)
    return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace

// Points into the static table, because the parameter is gone after construction; the cast keeps a
// negative char from becoming a negative index. As a text, a char prints with %s or %v, while %d
// and %c report a bad verb.
FormatArg::FormatArg(char c)
    : kind(Kind::Text), text(&kByteText[static_cast<unsigned char>(c)], 1) {}

std::string SprintArgs(const FormatArg* args, std::size_t count) {
  std::string out;
  bool previousText = false;
  for (std::size_t i = 0; i < count; ++i) {
    const bool isText = args[i].kind == Kind::Text;
    // A space goes only between two neighbours that are both not texts: 1, 2, "a", 3 gives "1
    // 2a3".
    if (i > 0 && !isText && !previousText) {
      out += ' ';
    }
    appendDefault(out, args[i]);
    previousText = isText;
  }
  return out;
}

std::string SprintfArgs(std::string_view format, const FormatArg* args, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  std::size_t argNum = 0;
  const std::size_t end = format.size();
  std::size_t i = 0;
  while (i < end) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    Flags f;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // Together with the minus case below, this makes %-05d and %0-5d alike: left-justified and
        // without zeros.
        f.zero = !f.minus;  // zeros only ever pad on the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    if (i < end && format[i] == '*') {
      ++i;
      f.widPresent = starOperand(args, count, argNum, f.wid);
      if (!f.widPresent) {
        // The note goes out first, and the operand is then formatted as if no width had been
        // given.
        out += "%!(BADWIDTH)";
      } else if (f.wid < 0) {
        // A negative width from an operand means left-justify.
        f.wid = -f.wid;
        f.minus = true;
        f.zero = false;
      }
    } else if (!parseNumber(format, i, f.wid, f.widPresent)) {
      out += "%!(BADWIDTH)";
    }

    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        f.precPresent = starOperand(args, count, argNum, f.prec);
        if (!f.precPresent) {
          out += "%!(BADPREC)";
        } else if (f.prec < 0) {
          // A negative precision from an operand means none.
          f.prec = 0;
          f.precPresent = false;
        }
      } else if (parseNumber(format, i, f.prec, f.precPresent)) {
        // parseNumber reports a number without digits as absent, but the point alone already asks
        // for a precision, and its value is then 0.
        f.precPresent = true;  // "%.f" means precision 0
      } else {
        out += "%!(BADPREC)";
      }
    }

    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb may be a multi-byte character, which is taken whole so that the report shows it
    // intact. The limit guards against a sequence cut off by the end of the format.
    const std::size_t verbLength = std::min(sequenceLength(format[i]), end - i);
    const std::string_view verbText = format.substr(i, verbLength);
    i += verbLength;
    // A multi-byte verb becomes a zero byte, which matches no case, so the Printer reports it as a
    // bad verb.
    const char verb = verbLength == 1 ? verbText[0] : '\0';

    // Handled before the operand check, as %% needs no operand.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argNum >= count) {
      out += "%!";
      out += verbText;
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // %#v asks for the literal form; %+v adds nothing to the operands we have.
      f.sharpV = f.sharp;
      f.sharp = false;
      f.plus = false;
    }
    Printer(out, f, verbText).printArg(args[argNum++], verb);
  }

  // Surplus operands are listed after the finished text: "%d" with 1 and "a" gives 1%!(EXTRA
  // string=a).
  if (argNum < count) {
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < count; ++k) {
      if (k > argNum) {
        out += ", ";
      }
      appendTyped(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace logging
