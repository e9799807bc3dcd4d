/*
 * Exercises frames in both directions. The write, read and readError helpers turn a result into a
 * plain value and record a test failure when the outcome is not the expected one, so tests can be
 * tables walked in a loop. Exact texts pin the written form, error texts or mere rejection pin the
 * reader's limits, and the last tests send records through reader and writer together.
 */
#include "msg/wire.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace msg {
namespace {

using Json = nlohmann::json;

const std::string kDev(kDeviceMessageClass);

std::string write(const Message& m) {
  auto r = WriteFrame(m);
  // ASSERT macros work only in functions returning void, so the failure is noted with EXPECT and
  // an empty string is returned, which no written frame equals.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

Message read(std::string_view frame) {
  auto r = ReadMessage(frame);
  EXPECT_TRUE(r.ok()) << frame << ": " << r.error();
  // A failed read yields a default Message, so a case whose expected value is also Message{}
  // depends on the EXPECT above to fail.
  return r.ok() ? *r : Message{};
}

std::string readError(std::string_view frame) {
  auto r = ReadMessage(frame);
  EXPECT_FALSE(r.ok()) << frame;
  return r.error().text();
}

TEST(WireWrite, RecordsInDocumentedForm) {
  struct Case {
    Message m;
    std::string want;
  };
  const Case cases[] = {
      {Message{"", "", MessageType::SetConfiguration, "", MessageState::None, false, {}},
       R"({"requestId":"","deviceId":"","type":"SetConfiguration","@class":"","state":"None",)"
       R"("partial":false,"data":null})"
       "\n"},
      {Message{"r1", "SN9", MessageType::RebootResponse, kDev, MessageState::Pending, true, {}},
       R"({"requestId":"r1","deviceId":"SN9","type":"RebootResponse",)"
       R"("@class":"com.velmora.device.messages.DeviceMessage","state":"Pending",)"
       R"("partial":true,"data":null})"
       "\n"},
      // Values without a name are written as empty names.
      {Message{"", "", static_cast<MessageType>(1), "", static_cast<MessageState>(7), false, {}},
       R"({"requestId":"","deviceId":"","type":"","@class":"","state":"","partial":false,)"
       R"("data":null})"
       "\n"},
      {Message{"<a&b>", "\"\\\n\x01", MessageType::Reboot, "", MessageState::Completed, false,
               Payload{{"zeta", 1}, {"Alpha", "x<y"}, {"alpha", nullptr}, {"\xC3\xA9", true}}},
       R"({"requestId":"\u003ca\u0026b\u003e","deviceId":"\"\\\n\u0001","type":"Reboot",)"
       R"("@class":"","state":"Completed","partial":false,)"
       R"("data":{"Alpha":"x\u003cy","alpha":null,"zeta":1,"é":true}})"
       "\n"},
      // Nested maps are sorted too; an empty nested map or list stays as it is.
      {Message{"", "", MessageType::StatsNotify, "", MessageState::None, false,
               Payload{{"m", Json{{"b", Json::array({1, "2", Json::object()})}, {"a", false}}},
                       {"e", Json::object()},
                       {"l", Json::array()}}},
       R"({"requestId":"","deviceId":"","type":"StatsNotify","@class":"","state":"None",)"
       R"("partial":false,"data":{"e":{},"l":[],"m":{"a":false,"b":[1,"2",{}]}}})"
       "\n"},
  };
  // In the fourth case the keys are given unsorted and must come out in byte order: A is 0x41, a
  // is 0x61, z is 0x7A and é starts with 0xC3.
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.m), c.want);
  }
}

TEST(WireWrite, ClientConnect) {
  EXPECT_EQ(*WriteFrame(NewConnect("SN1", Payload{{"b", 2.5}, {"a", "&"}})),
            R"({"@class":"com.quorbel.ws.common.ClientConnect","clientId":"SN1",)"
            R"("clientAttributes":{"a":"\u0026","b":2.5}})"
            "\n");
  // An empty attribute map is written as null, just like an empty "data".
  EXPECT_EQ(*WriteFrame(NewConnect("", {})),
            R"({"@class":"com.quorbel.ws.common.ClientConnect","clientId":"",)"
            R"("clientAttributes":null})"
            "\n");
}

TEST(WireWrite, NumbersInShortestForm) {
  struct Case {
    Json v;
    const char* want;
  };
  // Powers of ten switch to exponent form from 1e21 upwards and from 1e-7 downwards, and the
  // exponent has no padding zero. Integers must not pass through a double: -9007199254740993 lies
  // one beyond 2^53 in size, where a double would round it to an even neighbour.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::int64_t{-9007199254740993}, "-9007199254740993"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendJsonValue(out, c.v));
    EXPECT_EQ(out, c.want);
  }
}

TEST(WireWrite, RawRecordKeepsItsFieldOrder) {
  Message m;
  // The raw record has b before a and an escaped <, so reparsing or sorting it would change the
  // text. The outer map is still sorted, and a raw record inside a list is covered too.
  m.Data = Payload{{"z", RawJson(R"({"b":1,"a":"\u003c"})")}, {"a", Json::array({RawJson("2")})}};
  const auto text = WriteFrame(m);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find(R"("data":{"a":[2],"z":{"b":1,"a":"\u003c"}})"), std::string::npos) << *text;
  EXPECT_EQ(RawJsonText(m.Data.at("a").at(0)), "2");
  // A JSON string holding the same character is not a raw record and yields empty text.
  EXPECT_EQ(RawJsonText(Json("2")), "");
}

TEST(WireWrite, ValuesJsonCannotCarryFail) {
  for (const Json& bad :
       {Json(std::nan("")), Json(std::numeric_limits<double>::infinity()), Json::binary({1, 2})}) {
    Message m;
    // The bad value sits inside an object inside a list, so the error must travel up from the
    // nested levels.
    m.Data = Payload{{"ok", 1}, {"deep", Json::array({Json::object({{"x", bad}})})}};
    EXPECT_FALSE(WriteFrame(m).ok()) << bad.type_name();
    EXPECT_FALSE(WriteFrame(NewConnect("SN", Payload{{"x", bad}})).ok());
  }
}

TEST(WireRead, Records) {
  struct Case {
    const char* frame;
    Message want;
  };
  // nlohmann::json treats integer 1 and floating 1.0 as equal, so this table cannot tell which
  // kind was stored; NumbersInDataAreDoubles checks that. In the invalid UTF-8 case FF and C3 give
  // one U+FFFD each, and the three bytes ED A0 80 of an encoded surrogate give three.
  const Case cases[] = {
      {R"({"requestId":"r1","deviceId":"SN","type":"SetConfiguration","@class":"c",)"
       R"("state":"Pending","partial":true,"data":{"s":"v","n":[1,{"k":null}]}})",
       Message{"r1", "SN", MessageType::SetConfiguration, "c", MessageState::Pending, true,
               Payload{{"s", "v"}, {"n", Json::array({1.0, Json{{"k", nullptr}}})}}}},
      // Missing keys stay zero; unknown keys of any shape are skipped.
      {R"( { "x" : [ {"type": 5} ], "TYPE" : "Reboot", "y": {"state": 1} } )",
       Message{"", "", MessageType::Reboot, "", MessageState::None, false, {}}},
      {"{}", Message{}},
      {"null", Message{}},
      // Keys in any letter case, also through escapes and Unicode folding (long s, U+017F).
      {R"({"REQUESTID":"a","DeviceID":"b","@Class":"c","sTaTe":"Failed","PARTIAL":true,)"
       R"("Data":{"Key":1},"reque\u017ftId":"d"})",
       Message{"d", "b", MessageType{}, "c", MessageState::Failed, true, Payload{{"Key", 1.0}}}},
      // Names are matched exactly; others and null give 0.
      {R"({"type":"reboot","state":"completed"})", Message{}},
      {R"({"type":"Nope","state":null})", Message{}},
      {R"({"type":"Reboot","type":null,"state":"Failed","state":""})", Message{}},
      {R"({"type":"Reb\u006fot"})", Message{"", "", MessageType::Reboot, "", {}, false, {}}},
      // Null leaves a field alone; a repeated key keeps its last value; a second "data" adds.
      {R"({"requestId":"a","requestId":null,"partial":true,"partial":null,)"
       R"("data":{"a":1,"b":1},"data":{"b":2,"c":3}})",
       Message{"a", "", {}, "", {}, true, Payload{{"a", 1.0}, {"b", 2.0}, {"c", 3.0}}}},
      {R"({"data":{"a":1},"data":null})", Message{}},
      {R"({"data":{"d":{"k":1,"k":2}}})",
       Message{"", "", {}, "", {}, false, Payload{{"d", {{"k", 2.0}}}}}},
      // Invalid UTF-8 and unpaired surrogates become U+FFFD; pairs combine.
      {"{\"deviceId\":\"a\xFF\xC3(\xED\xA0\x80z\"}",
       Message{"",
               "a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz",
               {},
               "",
               {},
               false,
               {}}},
      {R"({"deviceId":"\ud83d\ude00|\ud83d|\ude00|\ud83d\u0041|\u00e9\/\b\f\n\r\t"})",
       Message{"",
               "\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
               "A|\xC3\xA9/\b\f\n\r\t",
               {},
               "",
               {},
               false,
               {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.frame), c.want) << c.frame;
  }
}

TEST(WireRead, NumbersInDataAreDoubles) {
  // 9007199254740993 is 2^53 + 1, which no double holds, so it becomes 9007199254740992; -1e-400
  // is too small and becomes negative zero.
  const Message m = read(R"({"data":{"i":2,"big":12345678901234567890123,"odd":9007199254740993,)"
                         R"("tiny":-1e-400,"l":[7],"e":1E2}})");
  for (const auto* key : {"i", "big", "odd", "tiny", "e"}) {
    EXPECT_TRUE(m.Data.at(key).is_number_float()) << key;
  }
  EXPECT_TRUE(m.Data.at("l")[0].is_number_float());
  // -0.0 equals 0.0 in comparisons, so the sign bit is read directly.
  EXPECT_TRUE(std::signbit(m.Data.at("tiny").get<double>()));
  EXPECT_EQ(write(m),
            R"({"requestId":"","deviceId":"","type":"","@class":"","state":"None",)"
            R"("partial":false,"data":{"big":1.2345678901234568e+22,"e":100,"i":2,"l":[7],)"
            R"("odd":9007199254740992,"tiny":-0}})"
            "\n");
}

TEST(WireRead, NonStringNameGivesRawBytes) {
  struct Case {
    const char* frame;
    const char* want;
  };
  // The numbers are the bytes of the value as it stood in the frame: 2 is byte 50, and the space
  // in [1, 2] shows up as 32, while spaces around a value are left out. In the last case "state"
  // comes first, so its 0 gives 48 and not the 49 of "type".
  const Case cases[] = {
      {R"({"type":2})", "type should be a string; got [50]"},
      {R"({"state": true })", "type should be a string; got [116 114 117 101]"},
      {R"({"type":[1, 2]})", "type should be a string; got [91 49 44 32 50 93]"},
      {"{\"Type\":{\"a\":\"\xFF\"}}",
       "type should be a string; got [123 34 97 34 58 34 255 34 125]"},
      {R"({"type":-1e999})", "type should be a string; got [45 49 101 57 57 57]"},
      // It wins over a value of the wrong kind before or after it, and the first one counts.
      {R"({"requestId":1,"state":0,"type":1,"partial":"x"})", "type should be a string; got [48]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readError(c.frame), c.want) << c.frame;
  }
}

TEST(WireRead, MalformedOrMistypedFramesFail) {
  // Skipped values count their depth too.
  const std::string tooDeepUnknownKey =
      "{\"x\":" + std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']') + "}";
  // The first group breaks the syntax or the depth limit; the second is well formed but holds
  // values that do not fit. kMaxNesting lists inside the record make one level too many, although
  // their key is unknown.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"type":"Reboot")",
      R"({"type":"Reboot",})",
      R"({"type" "Reboot"})",
      R"({type:"Reboot"})",
      R"({"type":"Reboot"} x)",
      R"({"type":"Reboot"}{})",
      "{\"deviceId\":\"a\nb\"}",
      R"({"deviceId":"\x"})",
      R"({"deviceId":"\u12"})",
      R"({"deviceId":"\ud83d\u00zz"})",
      R"({"data":{"n":01}})",
      R"({"data":{"n":-}})",
      R"({"data":{"n":1.}})",
      R"({"data":{"n":1e}})",
      R"({"data":{"n":.5}})",
      R"({"data":{"n":+1}})",
      R"({"data":{"n":tru}})",
      R"({"data":{"n":NaN}})",
      R"({"data":[1,]})",
      "{\"data\":{\"n\":\xEF\xBF\xBD}}",
      tooDeepUnknownKey,
      // Values of the wrong kind.
      "[]",
      "\"text\"",
      "5",
      R"({"requestId":5})",
      R"({"deviceId":{}})",
      R"({"partial":"true"})",
      R"({"data":[1]})",
      R"({"data":"x"})",
      R"({"data":{"n":1e400}})",
      R"({"data":{"n":[-1e999]}})",
  };
  for (const auto& frame : cases) {
    EXPECT_NE(readError(frame), "") << frame;
  }
  // Syntax is judged first, so a broken frame never reports the name error.
  EXPECT_EQ(readError(R"({"type":2,})").find("type should be"), std::string::npos);
  // The bad name has already been noted when the syntax breaks at the first closing brace, and the
  // syntax error must still win.
  EXPECT_EQ(readError(R"({"type":2,"data":[}})").find("type should be"), std::string::npos);
}

TEST(WireRead, DeepestAllowedNestingRoundTrips) {
  // The record, "data" and its value take three levels.
  const int lists = kMaxNesting - 2;
  // With kMaxNesting at 256 there are 254 lists: the record is level 1, "data" level 2 and the
  // lists fill 3 to 256. The text has the writer's exact key order and line feed, so it can be
  // compared byte for byte after the round trip.
  const std::string frame = R"({"requestId":"","deviceId":"","type":"","@class":"","state":"None",)"
                            R"("partial":false,"data":{"a":)" +
                            std::string(lists, '[') + std::string(lists, ']') + "}}\n";
  const Message m = read(frame);
  EXPECT_EQ(write(m), frame);
  // One more list reaches level 257.
  const std::string deeper =
      "{\"data\":{\"a\":" + std::string(lists + 1, '[') + std::string(lists + 1, ']') + "}}";
  EXPECT_NE(readError(deeper), "");
}

TEST(WireRoundTrip, WrittenRecordsReadBackEqual) {
  // Picks values that could change on the way: characters the writer escapes, U+2028, DEL, the
  // smallest double and empty containers that must not turn into null. The 3.0 is written as 3 and
  // read as a double again.
  Message m =
      NewPartial(Message{"req-7", "SN42", {}, "", {}, false, {}}, MessageType::OpenTunnelResponse,
                 Payload{{"message", "a<b & c>d \xE2\x80\xA8 \x7F"},
                         {"nums", Json::array({0.1, -0.0, 1e21, 5e-324, 1e-7, 3.0})},
                         {"nested", Json{{"x", Json::array()}, {"y", Json::object()}}}});
  EXPECT_EQ(read(write(m)), m);
}

}  // namespace
}  // namespace msg
