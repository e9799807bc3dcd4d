/*
 * Serialises outgoing records as one line of compact JSON each. A WriteFrame overload writes its
 * fixed keys in a set order, then hands the free-form map to appendPayload, which calls
 * AppendJsonValue for each value; objects inside that map lead back to appendPayload. Text is only
 * ever appended to the caller's string, so after an error it holds a partial value. WriteFrame
 * builds in a local string and returns the error instead, so a partial frame never gets out.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "common/json_text.hpp"
#include "msg/wire.hpp"

namespace msg {
namespace {

// Plain decimals between 1e-6 and 1e21, exponent form outside, always the fewest digits that
// read back to the same double; the exponent carries no leading zero ("1e-7", "1e+21").
void appendDouble(std::string& out, double v) {
  const double a = std::fabs(v);
  // Zero is kept out of exponent form, since it would otherwise pass the a < 1e-6 test and come
  // out as "0e+00".
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // r.ec can go unchecked: within these limits the longest text is about 25 characters, such as a
  // sign, "0.00000" and 17 digits.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  const std::size_t n = text.size();
  // to_chars writes at least two exponent digits: "1e-07" has n = 5, and erasing index 3 leaves
  // "1e-7". Positive exponents start at 21 and so have no leading zero.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
}

template <typename Int>
void appendInt(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// An empty payload goes out as null.
common::Error appendPayload(std::string& out, const Payload& p) {
  if (p.empty()) {
    out += "null";
    return {};
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : p) {
    if (!first) {
      out += ',';
    }
    first = false;
    common::AppendJsonString(out, key);
    out += ':';
    if (auto err = AppendJsonValue(out, value)) {
      return err;
    }
  }
  out += '}';
  return {};
}

// The key is copied without escaping, so pass only literals that need none.
void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

common::Error AppendJsonValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
  case T::null: out += "null"; return {};
  case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
  case T::string: common::AppendJsonString(out, v.get_ref<const std::string&>()); return {};
  case T::number_integer: appendInt(out, v.get<std::int64_t>()); return {};
  // Kept apart from the signed case so that values above the int64 maximum survive.
  case T::number_unsigned: appendInt(out, v.get<std::uint64_t>()); return {};
  case T::number_float: {
    const double d = v.get<double>();
    // JSON has no form for NaN or infinity, and to_chars would write them as bare words.
    if (!std::isfinite(d)) {
      return common::Error("unsupported number " + std::to_string(d));
    }
    appendDouble(out, d);
    return {};
  }
  case T::array: {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
      if (!first) {
        out += ',';
      }
      first = false;
      if (auto err = AppendJsonValue(out, e)) {
        return err;
      }
    }
    out += ']';
    return {};
  }
  case T::object: {
    // Unlike a payload, an empty nested object stays an object.
    const auto& obj = v.get_ref<const nlohmann::json::object_t&>();
    if (obj.empty()) {
      out += "{}";
      return {};
    }
    return appendPayload(out, obj);
  }
  // A binary value carries text that is already JSON, copied as it stands so that its field order
  // survives. Empty text leaves the switch and ends in the error below.
  case T::binary: {
    const std::string_view raw = RawJsonText(v);
    if (raw.empty()) {
      break;
    }
    out += raw;
    return {};
  }
  case T::discarded: break;
  }
  return common::Error("unsupported JSON value");
}

common::Result<std::string> WriteFrame(const Message& m) {
  std::string out = "{";
  appendKey(out, "requestId");
  common::AppendJsonString(out, m.RequestId);
  out += ',';
  appendKey(out, "deviceId");
  common::AppendJsonString(out, m.DeviceId);
  out += ',';
  // Names need no escaping.
  appendKey(out, "type");
  out += '"';
  out += String(m.Type);
  out += "\",";
  appendKey(out, "@class");
  common::AppendJsonString(out, m.Class);
  out += ',';
  appendKey(out, "state");
  out += '"';
  out += String(m.State);
  out += "\",";
  appendKey(out, "partial");
  out += m.Partial ? "true" : "false";
  out += ',';
  appendKey(out, "data");
  if (auto err = appendPayload(out, m.Data)) {
    return err.wrap("data");
  }
  out += "}\n";
  return out;
}

common::Result<std::string> WriteFrame(const ClientConnect& c) {
  std::string out = "{";
  appendKey(out, "@class");
  common::AppendJsonString(out, c.Class);
  out += ',';
  appendKey(out, "clientId");
  common::AppendJsonString(out, c.ClientId);
  out += ',';
  appendKey(out, "clientAttributes");
  if (auto err = appendPayload(out, c.ClientAttributes)) {
    return err.wrap("clientAttributes");
  }
  out += "}\n";
  return out;
}

// Overload resolution picks the writer for the type held. Give each new alternative its own
// overload, or it may convert back to Record and recurse here.
common::Result<std::string> WriteFrame(const Record& r) {
  return std::visit([](const auto& record) { return WriteFrame(record); }, r);
}

}  // namespace msg
