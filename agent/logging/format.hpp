#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

namespace logging {

// One operand of a log message, reduced to what the formatter needs. Keeping the formatter
// itself out of line keeps every call site small.
struct FormatArg {
  enum class Kind { Text, Bool, Int, Uint, Float, Other };
  Kind kind = Kind::Other;
  std::string_view text;  // Text
  std::string owned;      // Other: the operand's streamed form
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool f32 = false;  // Float: shortest form of the 32-bit value, so 0.1f prints "0.1"

  FormatArg(std::string_view s) : kind(Kind::Text), text(s) {}                      // NOLINT
  FormatArg(const std::string& s) : kind(Kind::Text), text(s) {}                    // NOLINT
  FormatArg(const char* s) : kind(Kind::Text), text(s != nullptr ? s : "<nil>") {}  // NOLINT
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}                    // NOLINT
  FormatArg(bool v) : kind(Kind::Bool), b(v) {}                                     // NOLINT
  // A char is a one-character text. As an integer it would print as a number, signed on one
  // target and unsigned on the other; signed char and unsigned char stay numbers.
  FormatArg(char c);  // NOLINT
  template <std::signed_integral T>
  FormatArg(T v) : kind(Kind::Int), i(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind(Kind::Uint), u(v) {}  // NOLINT
  template <std::floating_point T>
  FormatArg(T v)  // NOLINT
      : kind(Kind::Float), f(static_cast<double>(v)), f32(std::same_as<T, float>) {}
  // A JSON value (a request's data, one of its values) in the form %v gives the value it
  // holds: texts bare, numbers by their kind (a whole number read as floating point prints
  // "7", not "7.0"), null "<nil>", objects "map[k:v ...]" with sorted keys, arrays "[a b]".
  FormatArg(const nlohmann::json& v);  // NOLINT
  // Anything else prints in the form its operator<< gives (an Error prints its text).
  template <typename T>
  requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view>)
      FormatArg(const T& v)
      : kind(Kind::Other) {  // NOLINT
    std::ostringstream os;
    os << v;
    owned = os.str();
  }
};

// Joins operands in their default form; a space goes only between two adjacent operands of
// which neither is a text.
std::string SprintArgs(const FormatArg* args, std::size_t count);

// printf-style formatting with the verbs %v %s %q %d %x %X %o %f %e %g %t %c %%, flags,
// width and precision. A verb with no operand left prints "%!v(MISSING)"; surplus operands
// are appended as "%!(EXTRA ...)".
std::string SprintfArgs(std::string_view format, const FormatArg* args, std::size_t count);

template <typename... Ts>
std::string Sprint(const Ts&... operands) {
  const std::array<FormatArg, sizeof...(Ts)> args{FormatArg(operands)...};
  return SprintArgs(args.data(), args.size());
}

template <typename... Ts>
std::string Sprintf(std::string_view format, const Ts&... operands) {
  const std::array<FormatArg, sizeof...(Ts)> args{FormatArg(operands)...};
  return SprintfArgs(format, args.data(), args.size());
}

}  // namespace logging
