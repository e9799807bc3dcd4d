/*
 * Turns a JSON value into a log operand. The constructor maps scalars straight to a kind and
 * renders containers at once into owned through appendValue. That function recurses through nested
 * containers and hands each scalar leaf back to the constructor and SprintArgs.
 */
#include <nlohmann/json.hpp>

#include "logging/format.hpp"

namespace logging {
namespace {

// Nested values print in the default form of their kind, as the top level does.
void appendValue(std::string& out, const nlohmann::json& v) {
  if (v.is_object()) {
    out += "map[";
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      out += first ? "" : " ";
      first = false;
      out += key;
      out += ':';
      appendValue(out, value);
    }
    out += ']';
    return;
  }
  // Bytes print as decimal numbers, so binary data holding 1 and 255 gives "[1 255]".
  if (v.is_array() || v.is_binary()) {
    out += '[';
    bool first = true;
    if (v.is_binary()) {
      for (const std::uint8_t b : v.get_binary()) {
        out += first ? "" : " ";
        first = false;
        out += std::to_string(b);
      }
    } else {
      for (const auto& element : v) {
        out += first ? "" : " ";
        first = false;
        appendValue(out, element);
      }
    }
    out += ']';
    return;
  }
  // Containers have returned above, so this constructor call never re-enters appendValue and the
  // recursion ends here.
  const FormatArg arg(v);
  out += SprintArgs(&arg, 1);
}

}  // namespace

FormatArg::FormatArg(const nlohmann::json& v) {
  switch (v.type()) {
  case nlohmann::json::value_t::string:
    kind = Kind::Text;
    // The view borrows the string inside v, so v must outlive this operand.
    text = v.get_ref<const std::string&>();
    return;
  case nlohmann::json::value_t::boolean:
    kind = Kind::Bool;
    b = v.get<bool>();
    return;
  case nlohmann::json::value_t::number_integer:
    kind = Kind::Int;
    i = v.get<std::int64_t>();
    return;
  case nlohmann::json::value_t::number_unsigned:
    kind = Kind::Uint;
    u = v.get<std::uint64_t>();
    return;
  case nlohmann::json::value_t::number_float:
    kind = Kind::Float;
    f = v.get<double>();
    return;
  case nlohmann::json::value_t::object:
  case nlohmann::json::value_t::array:
  case nlohmann::json::value_t::binary:
    kind = Kind::Other;
    appendValue(owned, v);
    return;
  case nlohmann::json::value_t::null:
  case nlohmann::json::value_t::discarded: break;
  }
  // Null counts as a text, so Sprint puts no space beside it.
  kind = Kind::Text;
  text = "<nil>";
}

}  // namespace logging
