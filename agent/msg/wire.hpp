#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "msg/message.hpp"

namespace msg {

// Deepest nesting of arrays and objects a frame may carry (the record itself is level 1).
// Reading, writing, copying and comparing JSON values all recurse per level; at this depth
// they fit a small thread stack even in a sanitizer build, and real payloads nest a few levels.
inline constexpr int kMaxNesting = 256;

// The text of one outgoing frame: the record as one JSON object followed by a line feed.
// Fails only when the payload holds a value JSON cannot carry (NaN, infinity, binary data
// other than a RawJson record).
common::Result<std::string> WriteFrame(const Message& m);
common::Result<std::string> WriteFrame(const ClientConnect& c);
common::Result<std::string> WriteFrame(const Record& r);

// Appends `v` in the wire form: object keys in ascending byte order, numbers in their shortest
// form, '<' '>' '&' escaped in strings. Empty payload maps are the caller's business.
common::Error AppendJsonValue(std::string& out, const nlohmann::json& v);

// Reads one incoming frame into a fresh Message. Keys match fields in any letter case, unknown
// keys are skipped, numbers inside "data" become floating point. A "type" or "state" that is
// not a JSON string fails with "type should be a string; got [b b ...]" (the raw bytes).
common::Result<Message> ReadMessage(std::string_view frame);

}  // namespace msg
