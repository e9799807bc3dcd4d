/*
 * Parses one incoming JSON frame by hand in a single left-to-right pass and fills a Message from
 * the members it recognises. Recursive methods share one cursor into the frame; they store a
 * reason and return false as soon as the syntax breaks, while wrongly typed values are noted and
 * the scan goes on. Top-level keys are folded to upper case and looked up in a small table.
 * Recognised values are first built as JSON values and then converted into fields; the rest is
 * checked without being stored. The noted errors are ranked after the scan.
 */
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "common/json_text.hpp"
#include "msg/wire.hpp"

namespace msg {
namespace {

using Json = nlohmann::json;

enum class Field { Unknown, RequestId, DeviceId, Type, Class, State, Partial, Data };

// Key matching follows Unicode simple case folding, as the service's own decoder does. Besides
// ASCII, only LATIN SMALL LETTER LONG S and KELVIN SIGN fold onto letters of the field names.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      // The loop's own increment covers the first byte of the sequence, so one more is added for
      // the two-byte long s and two for the three-byte Kelvin sign. Near the end of the key substr
      // returns fewer bytes, which cannot match.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'K';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Field fieldOf(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, Field>, 7> kFields = {{
      {"REQUESTID", Field::RequestId},
      {"DEVICEID", Field::DeviceId},
      {"TYPE", Field::Type},
      {"@CLASS", Field::Class},
      {"STATE", Field::State},
      {"PARTIAL", Field::Partial},
      {"DATA", Field::Data},
  }};
  // The longest key that can match is "requestId" spelled with a long s, which takes 10 bytes, so
  // this limit loses no match and saves folding a huge key.
  if (key.size() > 24) {
    return Field::Unknown;
  }
  const std::string folded = foldKey(key);
  for (const auto& [name, field] : kFields) {
    if (folded == name) {
      return field;
    }
  }
  return Field::Unknown;
}

// Lists the bytes as decimal numbers: the text true gives [116 114 117 101]. Going through
// unsigned char keeps a byte such as 0xFF at 255 where char is signed.
std::string byteList(std::string_view raw) {
  std::string out = "[";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(raw[i])));
  }
  out += ']';
  return out;
}

// The lead byte carries the highest bits and each later byte six more. U+00E9 takes the second
// branch, where 0xC0 | 3 and 0x80 | 0x29 give C3 A9. The caller replaces lone surrogates
// beforehand, since they have no valid UTF-8 form.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// True when a validated JSON number that does not fit a double is too large rather than too
// small: its decimal exponent, estimated from the digits and the exponent part, is positive.
// The two ranges lie hundreds of decades apart, so the estimate never misjudges.
bool overflows(std::string_view number) {
  // The result places the first nonzero digit relative to the decimal point. 1e400 gives 1 - 0 +
  // 400 = 401, too large; 0.01e-400 gives 1 - 2 - 400 = -401, too small.
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t exp10 = 0;
  std::int64_t digitsBeforePoint = 0;
  std::int64_t firstSignificant = -1;
  std::int64_t index = 0;
  bool fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      fraction = true;
      continue;
    }
    if (number[i] != '0' && firstSignificant < 0) {
      firstSignificant = index;
    }
    ++index;
    if (!fraction) {
      ++digitsBeforePoint;
    }
  }
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') {
      negative = number[i] == '-';
      ++i;
    }
    // Stopping once the exponent reaches a million keeps the multiplication from overflowing,
    // however many digits the frame supplies.
    for (; i < number.size() && exp10 < 1000000; ++i) {
      exp10 = exp10 * 10 + (number[i] - '0');
    }
    if (negative) {
      exp10 = -exp10;
    }
  }
  return digitsBeforePoint - firstSignificant + exp10 > 0;
}

// One pass over the frame. A syntax error stops the read at once and wins over everything; a
// non-string "type" or "state" wins over a value of the wrong kind, which is remembered and
// reported only when the rest of the frame is sound.
class Reader {
public:
  // Holds a view, so the frame's bytes must outlive the reader. The cursor and the errors are not
  // reset, so each frame needs a new Reader.
  explicit Reader(std::string_view in) : in_(in) {}

  common::Result<Message> read() {
    Message m;
    skipSpace();
    bool ok = false;
    if (pos_ < in_.size() && in_[pos_] == '{') {
      ok = message(m);
    } else {
      // A bare null leaves the record empty; any other value cannot become one.
      const std::size_t start = pos_;
      // Depth 0 means no container is open yet, so a top-level array counts as level 1. The value
      // is still parsed in full, which lets a syntax error inside it win over the complaint about
      // its kind.
      ok = value(nullptr, 0);
      if (ok && in_.substr(start, pos_ - start) != "null" && !mismatch_) {
        mismatch_ = common::Error("cannot read a non-object value into a message");
      }
    }
    if (ok) {
      skipSpace();
      if (pos_ < in_.size()) {
        ok = invalid("after top-level value");
      }
    }
    if (!ok) {
      return common::Error(syntax_);
    }
    if (fieldError_) {
      return fieldError_;
    }
    if (mismatch_) {
      return mismatch_;
    }
    return m;
  }

private:
  bool eof() {
    syntax_ = "unexpected end of JSON input";
    return false;
  }

  bool invalid(std::string_view context) {
    // The caller must have checked that pos_ is inside the frame. Bytes outside printable ASCII
    // are shown as numbers, so a raw line feed reads "invalid character byte 10".
    const auto c = static_cast<unsigned char>(in_[pos_]);
    std::string shown;
    if (c >= 0x20 && c < 0x7F) {
      shown = std::string("'") + static_cast<char>(c) + "'";
    } else {
      shown = "byte " + std::to_string(static_cast<unsigned>(c));
    }
    syntax_ = "invalid character " + shown + " " + std::string(context) + " at offset " +
              std::to_string(pos_);
    return false;
  }

  void mismatch(const Json& v, std::string_view into) {
    // The first mismatch is kept. The scan must go on after it, because a later syntax error or
    // non-string name takes precedence.
    if (!mismatch_) {
      mismatch_ =
          common::Error("cannot read " + std::string(v.type_name()) + " into " + std::string(into));
    }
  }

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool expect(char c, std::string_view context) {
    skipSpace();
    if (pos_ >= in_.size()) {
      return eof();
    }
    if (in_[pos_] != c) {
      return invalid(context);
    }
    ++pos_;
    return true;
  }

  // `out` may be null to check a value without keeping it.
  bool value(Json* out, int depth) {
    // depth counts the containers already open around this value; an object or array adds itself.
    // On success pos_ stands just past the value's last character, which message() relies on to
    // cut out the raw bytes.
    skipSpace();
    if (pos_ >= in_.size()) {
      return eof();
    }
    switch (in_[pos_]) {
    case '{': return object(out, depth + 1);
    case '[': return array(out, depth + 1);
    case '"': {
      std::string s;
      if (!string(s)) {
        return false;
      }
      if (out != nullptr) {
        *out = std::move(s);
      }
      return true;
    }
    case 't': return literal("true", out, Json(true));
    case 'f': return literal("false", out, Json(false));
    case 'n': return literal("null", out, Json(nullptr));
    default: break;
    }
    const char c = in_[pos_];
    if (c == '-' || (c >= '0' && c <= '9')) {
      return number(out);
    }
    return invalid("looking for beginning of value");
  }

  bool literal(std::string_view word, Json* out, Json v) {
    // value() has looked at the first letter without consuming it, so the loop compares the whole
    // word. Anything stuck to its end, as in nullx, is left for the caller to reject.
    for (const char c : word) {
      if (pos_ >= in_.size()) {
        return eof();
      }
      if (in_[pos_] != c) {
        return invalid("in literal");
      }
      ++pos_;
    }
    if (out != nullptr) {
      *out = std::move(v);
    }
    return true;
  }

  bool digits() {
    // At least one digit is required, which is what rejects 1. and 1e as well as a lone minus
    // sign.
    if (pos_ >= in_.size()) {
      return eof();
    }
    if (in_[pos_] < '0' || in_[pos_] > '9') {
      return invalid("in numeric literal");
    }
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      ++pos_;
    }
    return true;
  }

  // Every number is read as a double; one out of range is a value of the wrong kind, one too
  // small becomes zero.
  bool number(Json* out) {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') {
      ++pos_;
    }
    // A leading zero stands alone. For 01 the number ends after the 0, and the 1 is then refused
    // where a comma or closing bracket is due.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) {
        ++pos_;
      }
      if (!digits()) {
        return false;
      }
    }
    // A skipped number needs only valid syntax, so 1e999 under an unknown key raises no range
    // error.
    if (out == nullptr) {
      return true;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    double d = 0;
    // The text already follows the JSON grammar, so range is the failure left to handle.
    // from_chars leaves d unchanged in that case, hence the explicit values below.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(text)) {
        if (!mismatch_) {
          mismatch_ = common::Error("number " + std::string(text) + " out of range");
        }
        d = 0;
      } else {
        // Keeps the sign, so -1e-400 becomes -0.0.
        d = text.front() == '-' ? -0.0 : 0.0;
      }
    }
    *out = d;
    return true;
  }

  // Reads 4 hex digits at pos_.
  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) {
        return eof();
      }
      const int h = hexValue(in_[pos_]);
      if (h < 0) {
        return invalid("in \\u hexadecimal character escape");
      }
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // A low surrogate escape at `at`, or 0.
  std::uint32_t peekLowSurrogate(std::size_t at) const {
    // Looks ahead without moving pos_. An escape is six characters long, and 0 is free to mean
    // "none" because low surrogates start at 0xDC00. Bad hex digits also give 0; string() meets
    // them again on its next turn and reports them there.
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') {
      return 0;
    }
    std::uint32_t cp = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int h = hexValue(in_[i]);
      if (h < 0) {
        return 0;
      }
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return cp >= 0xDC00 && cp <= 0xDFFF ? cp : 0;
  }

  // Invalid UTF-8 bytes and unpaired surrogate escapes become U+FFFD, one per byte or escape,
  // so a device name with a stray byte still arrives.
  bool string(std::string& out) {
    // pos_ is on the opening quote here and just past the closing one on success. Text is appended
    // to out, so callers pass an empty string.
    ++pos_;
    while (true) {
      if (pos_ >= in_.size()) {
        return eof();
      }
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return invalid("in string literal");
      }
      if (c >= 0x80) {
        const std::size_t len = common::Utf8SequenceLength(in_.substr(pos_));
        if (len == 0) {
          out += kReplacement;
          // Only one byte is skipped, so the next is judged afresh: C3 followed by ( gives U+FFFD
          // and then the parenthesis.
          ++pos_;
        } else {
          out.append(in_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) {
        return eof();
      }
      const char e = in_[pos_];
      switch (e) {
      case '"':
      case '\\':
      case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++pos_;
        std::uint32_t cp = 0;
        if (!hex4(cp)) {
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate, up to 0xDBFF, can open a pair. D83D followed by DE00 gives
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Anything else that follows stays unread and
          // is decoded by itself.
          const std::uint32_t low = cp <= 0xDBFF ? peekLowSurrogate(pos_) : 0;
          if (low != 0) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(out, cp);
        // hex4() and the pair branch have already moved pos_ past the escape, so the shared
        // increment below must be skipped.
        continue;
      }
      default: return invalid("in string escape code");
      }
      ++pos_;
    }
  }

  bool tooDeep(int depth) {
    // Checked before a container's contents are read, also for values being skipped, so the
    // recursion stays bounded whatever the frame holds.
    if (depth > kMaxNesting) {
      syntax_ = "nesting deeper than " + std::to_string(kMaxNesting) + " levels";
      return true;
    }
    return false;
  }

  bool array(Json* out, int depth) {
    if (tooDeep(depth)) {
      return false;
    }
    ++pos_;
    if (out != nullptr) {
      *out = Json::array();
    }
    skipSpace();
    // The empty list is handled before the loop. Inside the loop a comma must be followed by a
    // value, so [1,] fails in value().
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (out == nullptr) {
        if (!value(nullptr, depth)) {
          return false;
        }
      } else {
        Json element;
        if (!value(&element, depth)) {
          return false;
        }
        out->get_ref<Json::array_t&>().push_back(std::move(element));
      }
      skipSpace();
      if (pos_ >= in_.size()) {
        return eof();
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (in_[pos_] != ',') {
        return invalid("after array element");
      }
      ++pos_;
    }
  }

  // Reads `"key":` of an object member.
  bool key(std::string& k) {
    // Called for the first member and again after each comma, which is why {"a":1,} fails here: a
    // closing brace is not a key.
    skipSpace();
    if (pos_ >= in_.size()) {
      return eof();
    }
    if (in_[pos_] != '"') {
      return invalid("looking for beginning of object key string");
    }
    return string(k) && expect(':', "after object key");
  }

  // After a member: true with `more` set, or false on a syntax error.
  bool memberEnd(bool& more) {
    skipSpace();
    if (pos_ >= in_.size()) {
      return eof();
    }
    if (in_[pos_] == '}' || in_[pos_] == ',') {
      more = in_[pos_] == ',';
      ++pos_;
      return true;
    }
    return invalid("after object key:value pair");
  }

  bool object(Json* out, int depth) {
    if (tooDeep(depth)) {
      return false;
    }
    ++pos_;
    if (out != nullptr) {
      *out = Json::object();
    }
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (bool more = true; more;) {
      std::string k;
      if (!key(k)) {
        return false;
      }
      if (out == nullptr) {
        if (!value(nullptr, depth)) {
          return false;
        }
      } else {
        Json v;
        if (!value(&v, depth)) {
          return false;
        }
        // A repeated key keeps its last value.
        out->get_ref<Json::object_t&>()[std::move(k)] = std::move(v);
      }
      if (!memberEnd(more)) {
        return false;
      }
    }
    return true;
  }

  void setText(std::string& field, Json& v, std::string_view name) {
    // Null leaves the field as it was, so an earlier value of a repeated key survives. A string is
    // moved out of v, which the caller no longer needs.
    if (v.is_string()) {
      field = std::move(v.get_ref<std::string&>());
    } else if (!v.is_null()) {
      mismatch(v, "\"" + std::string(name) + "\"");
    }
  }

  // The raw bytes of a non-string name go into the error, as the service's logs expect.
  template <typename Enum>
  void setName(Enum& field, const Json& v, std::string_view raw,
               Enum (*fromName)(std::string_view)) {
    // Null and unknown names both set the zero value, so unlike in setText() a later null wipes
    // out an earlier name. For other kinds the first error is kept.
    if (v.is_string()) {
      field = fromName(v.get_ref<const std::string&>());
    } else if (v.is_null()) {
      field = fromName("");
    } else if (!fieldError_) {
      fieldError_ = common::Error("type should be a string; got " + byteList(raw));
    }
  }

  bool message(Message& m) {
    // The record itself is level 1, so a "data" object is level 2.
    constexpr int depth = 1;
    ++pos_;
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (bool more = true; more;) {
      std::string k;
      if (!key(k)) {
        return false;
      }
      const Field field = fieldOf(k);
      if (field == Field::Unknown) {
        // Parsing with a null target still enforces syntax and depth on members that are dropped.
        if (!value(nullptr, depth)) {
          return false;
        }
      } else {
        // Spaces are skipped before start is taken, so the bytes listed by setName() begin at the
        // value itself.
        skipSpace();
        const std::size_t start = pos_;
        Json v;
        if (!value(&v, depth)) {
          return false;
        }
        const std::string_view raw = in_.substr(start, pos_ - start);
        switch (field) {
        case Field::RequestId: setText(m.RequestId, v, "requestId"); break;
        case Field::DeviceId: setText(m.DeviceId, v, "deviceId"); break;
        case Field::Class: setText(m.Class, v, "@class"); break;
        case Field::Type: setName(m.Type, v, raw, &MessageTypeFromName); break;
        case Field::State: setName(m.State, v, raw, &MessageStateFromName); break;
        case Field::Partial:
          if (v.is_boolean()) {
            m.Partial = v.get<bool>();
          } else if (!v.is_null()) {
            mismatch(v, "\"partial\"");
          }
          break;
        case Field::Data:
          // A second "data" object adds to the first; null empties it.
          if (v.is_object()) {
            // Merging happens at the top level of "data" alone: a nested object under a repeated
            // key replaces the earlier one.
            for (auto& [dk, dv] : v.get_ref<Json::object_t&>()) {
              m.Data[dk] = std::move(dv);
            }
          } else if (v.is_null()) {
            m.Data.clear();
          } else {
            mismatch(v, "\"data\"");
          }
          break;
        case Field::Unknown: break;
        }
      }
      if (!memberEnd(more)) {
        return false;
      }
    }
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string syntax_;
  common::Error fieldError_;
  common::Error mismatch_;
};

}  // namespace

common::Result<Message> ReadMessage(std::string_view frame) {
  return Reader(frame).read();
}

}  // namespace msg
