/*
 * Pins the exact output of Sprint and Sprintf with tables of formatted and expected strings. Each
 * test builds its whole table first, running the formatter as it goes, and then passes it to
 * ExpectAll for comparison. The tables cover operand joining, default forms, verbs with flags,
 * JSON values and the inline reports for bad formats or operands.
 */
#include "logging/format.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace logging {
namespace {

// Neither arithmetic nor convertible to a string view, so it takes FormatArg's catch-all
// constructor and prints through its operator<<.
struct Streamed {
  int id;
};
std::ostream& operator<<(std::ostream& os, const Streamed& s) {
  return os << "item#" << s.id;
}

// Both strings are owned, so a case stays valid after the operands that produced it are gone.
struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // EXPECT_EQ does not stop the test, so one run shows every mismatch. Failures from all tables
    // point at this line; the zero-based index tells which entry failed.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// A space only between two neighbours of which neither is a text.
TEST(Sprint, JoinsOperandsWithSpacesOnlyBetweenNonTexts) {
  const common::Error err("open /cfg: no such file");
  // Being a text depends on the operand's kind, not on how it prints: an Error is streamed, so two
  // of them get a space, while a char is a text and joins directly. In 1, "-", 2, 3 the dash
  // suppresses the space on both its sides, leaving one only between 2 and 3.
  ExpectAll({
      {Sprint("Failed to read config file", err),
       "Failed to read config fileopen /cfg: no such file"},
      {Sprint("FAILED to create file: ", err), "FAILED to create file: open /cfg: no such file"},
      {Sprint(1, 2), "1 2"},
      {Sprint("n=", 1), "n=1"},
      {Sprint(1, "n"), "1n"},
      {Sprint(1, "-", 2, 3), "1-2 3"},
      {Sprint(err, err), "open /cfg: no such file open /cfg: no such file"},
      {Sprint(true, Streamed{7}, std::string("x"), 'c', 2.5), "true item#7xc2.5"},
      {Sprint(), ""},
      {Sprint(static_cast<const char*>(nullptr)), "<nil>"},
  });
}

// Every kind in its default form, identical on 32- and 64-bit targets.
TEST(Sprint, PrintsDefaultForms) {
  // Floats switch to exponent form at a decimal exponent of 6 or above, or below -4: 123456 stays
  // plain but 1e6 does not, and 0.0001 stays plain but 0.00001234 does not. The 8-bit integers
  // must print as numbers, and the lone byte \xe9 must pass through unchanged.
  ExpectAll({
      {Sprint(false), "false"},
      {Sprint(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprint(static_cast<std::uint8_t>(200), static_cast<std::int8_t>(-5)), "200 -5"},
      {Sprint('\xe9'), "\xe9"},
      {Sprint(3.0), "3"},
      {Sprint(0.1), "0.1"},
      {Sprint(0.1f), "0.1"},
      {Sprint(1.0 / 3), "0.3333333333333333"},
      {Sprint(-0.0), "-0"},
      {Sprint(123456.0), "123456"},
      {Sprint(1e6), "1e+06"},
      {Sprint(1234567.0), "1.234567e+06"},
      {Sprint(1e21), "1e+21"},
      {Sprint(0.0001), "0.0001"},
      {Sprint(0.00001234), "1.234e-05"},
      {Sprint(1e-300), "1e-300"},
      {Sprint(std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprint(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Sprint(std::numeric_limits<double>::quiet_NaN()), "NaN"},
  });
}

TEST(Sprintf, FormatsEachVerbWithFlagsWidthAndPrecision) {
  const common::Error err("timeout");
  // A precision on an integer is a minimum digit count and cancels zero padding, so %08.3d of 7 is
  // five spaces and "007", whereas %08.3f still pads with zeros. Infinities pad with spaces even
  // under the 0 flag. Text width and precision count characters, not bytes: the two-byte \xc3\xa9
  // under %3s gets two spaces. Adding 0 to 'x' promotes it to int, which %q accepts as a code
  // point, while a plain char is a text that %c rejects. A negative star width means left-justify,
  // so -4 pads 7 on the right.
  ExpectAll({
      // integers
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%+d|% d|%+d", 42, 42, -42), "+42| 42|-42"},
      {Sprintf("%x|%X|%#x|%o|%#o|%b", 255, 255, 255, 8, 8, 5), "ff|FF|0xff|10|010|101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%x", std::numeric_limits<std::int64_t>::min()), "-8000000000000000"},
      {Sprintf("%.3d|%8.3d|%.0d|%08.3d", 7, 7, 0, 7), "007|     007||     007"},
      {Sprintf("%v|%#v", 255u, 255u), "255|0xff"},
      {Sprintf("%c%c|%q|%U", 65, 0x4E16, 'x' + 0, 0x1F600), "A\xe4\xb8\x96|'x'|U+1F600"},
      {Sprintf("%c", -1), "\xef\xbf\xbd"},
      // bools
      {Sprintf("%t|%v|%6t", true, false, true), "true|false|  true"},
      // texts
      {Sprintf("%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc"), "abc|  abc|abc  |ab"},
      {Sprintf("%3s|%.1s", "\xc3\xa9", "\xc3\xa9t\xc3\xa9"), "  \xc3\xa9|\xc3\xa9"},
      {Sprintf("%q", "a\"b\\\n\x01"), R"("a\"b\\\n\x01")"},
      {Sprintf("%+q|%#q|%#v", "\xc3\xa9", "abc", "a"), R"("\u00e9"|`abc`|"a")"},
      {Sprintf("%x|% x|%#x|% #X", "hi", "hi", "hi", "hi"), "6869|68 69|0x6869|0X68 0X69"},
      {Sprintf("%v|%s|%10v|", err, err, err), "timeout|timeout|   timeout|"},
      {Sprintf("%s|%c", std::string("text"), 'c'), "text|%!c(string=c)"},
      // floating point
      {Sprintf("%f|%.2f|%8.3f|%08.3f", 3.14159, 3.14159, -3.14159, -3.14159),
       "3.141590|3.14|  -3.142|-003.142"},
      {Sprintf("%+.1f|% .1f|%08.3f|%-8.2f|", 2.0, 2.0, 3.14159, 1.5),
       "+2.0| 2.0|0003.142|1.50    |"},
      {Sprintf("%e|%E|%.2e|%e", 1234.5678, 1234.5678, 0.0, 1e-10),
       "1.234568e+03|1.234568E+03|0.00e+00|1.000000e-10"},
      {Sprintf("%g|%g|%g|%G", 0.1, 1e21, 100000.0, 1e-7), "0.1|1e+21|100000|1E-07"},
      {Sprintf("%.3g|%.2g|%10.4v|%.0f", 3.14159, 1234.0, 3.14159, 2.5),
       "3.14|1.2e+03|     3.142|2"},
      {Sprintf("%#g|%#.0f|%#.3g", 1.0, 3.0, 1.0), "1.00000|3.|1.00"},
      {Sprintf("%f|%06.1f|%+v|%5.1f", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
               std::numeric_limits<double>::quiet_NaN()),
       "+Inf|  -Inf|NaN|  NaN"},
      {Sprintf("LATITUDE = %f", 45.5), "LATITUDE = 45.500000"},
      {Sprintf("%v|%.2f", 0.1f, 0.1f), "0.1|0.10"},
      // star width and precision
      {Sprintf("%*d|%-*d|%.*f", 5, 42, 4, 7, 2, 3.14159), "   42|7   |3.14"},
      {Sprintf("%*d|", -4, 7), "7   |"},
      // percent and literal text
      {Sprintf("%d%% done, 100%%", 50), "50% done, 100%"},
      {Sprintf("no verbs"), "no verbs"},
  });
}

// JSON values print as the values they hold. Numbers of a request's data are read as floating
// point, so a whole number must not come out as "7.0".
TEST(Sprintf, PrintsJsonValuesByWhatTheyHold) {
  using nlohmann::json;
  // The keys are deliberately out of order, since the output must list them sorted. 7.0 parses as
  // floating point, -3 as signed, and the value of u exceeds the signed 64-bit range, so it needs
  // the unsigned kind.
  const json data = json::parse(
      R"({"b":[1.5,true,null,"x"],"a":{"n":7.0,"s":"t u"},"e":{},"i":-3,"u":18446744073709551615})");
  ExpectAll({
      {Sprintf("%v", json(7.0)), "7"},
      {Sprintf("%v|%d|%q", json(7.5), json(7), json("a\"b")), "7.5|7|\"a\\\"b\""},
      {Sprintf("%v|%v|%v", json("text"), json(nullptr), json(false)), "text|<nil>|false"},
      {Sprintf("%v", json(1e6)), "1e+06"},
      {Sprintf("%v", data),
       "map[a:map[n:7 s:t u] b:[1.5 true <nil> x] e:map[] i:-3 u:18446744073709551615]"},
      {Sprint("got ", json::array()), "got []"},
  });
}

// A bad verb or operand never aborts the message; the report takes its place in the text and
// formatting carries on.
TEST(Sprintf, ReportsMismatchesInline) {
  const common::Error err("timeout");
  // Reports name the operand's kind, except for streamed operands, which show only their text. A
  // star operand of the wrong kind is still consumed, so "w" is used up and 5 prints without a
  // width. A lone % at the end consumes nothing, which leaves 1 to be listed as extra. A
  // multi-byte verb is reported as one whole character.
  ExpectAll({
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s and %v", "one"), "one and %!v(MISSING)"},
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s|%t|%d|%x", 5, 1, true, 2.5),
       "%!s(int=5)|%!t(int=1)|%!d(bool=true)|%!x(float64=2.5)"},
      {Sprintf("%d", err), "%!d(timeout)"},
      {Sprintf("%z", 7u), "%!z(uint=7)"},
      {Sprintf("%d %d", 1, 2, 3, "x", err), "1 2%!(EXTRA int=3, string=x, timeout)"},
      {Sprintf("%", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%*d", "w", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", "p", 5), "%!(BADPREC)5"},
      {Sprintf("%99999999d", 1), "%!(BADWIDTH)1"},
      {Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(int=1)"},
  });
}

}  // namespace
}  // namespace logging
