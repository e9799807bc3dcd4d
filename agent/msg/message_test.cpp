/*
 * Checks the mapping between message enums and their names in both directions, and the helpers
 * that build replies, notifications and connect records. The name tests probe values outside the
 * named range as well as inside it, while the constructor tests compare whole records, so a field
 * wrongly carried over or left unset shows up as a difference.
 */
#include "msg/message.hpp"

#include <gtest/gtest.h>

namespace msg {
namespace {

TEST(MessageNames, EveryNamedValueRoundTripsAndOthersAreEmpty) {
  int named = 0;
  // The range runs past both ends of the named values. An empty name is accepted only below 2 or
  // above 25, so 2 to 25 must all be named; the count of 24 then rules out a name anywhere else
  // between -1 and 30.
  for (int v = -1; v <= 30; ++v) {
    const auto type = static_cast<MessageType>(v);
    const std::string_view name = String(type);
    if (name.empty()) {
      EXPECT_TRUE(v < 2 || v > 25) << v;
      continue;
    }
    ++named;
    EXPECT_EQ(MessageTypeFromName(name), type) << name;
  }
  EXPECT_EQ(named, 24);
  EXPECT_EQ(String(MessageType::SetConfiguration), "SetConfiguration");
  EXPECT_EQ(String(MessageType::ExecuteRemoteCommandResponse), "ExecuteRemoteCommandResponse");
  EXPECT_EQ(String(MessageState::None), "None");
  EXPECT_EQ(String(MessageState::Pending), "Pending");
  EXPECT_EQ(String(static_cast<MessageState>(4)), "");
  EXPECT_EQ(String(static_cast<MessageState>(-1)), "");
}

TEST(MessageNames, LookupIsExactAndUnknownGivesZero) {
  EXPECT_EQ(MessageTypeFromName("Reboot"), MessageType::Reboot);
  EXPECT_EQ(MessageStateFromName("Failed"), MessageState::Failed);
  // "None" names a state, not a type, and the trailing space in "Reboot " shows that names are not
  // trimmed.
  for (const char* name : {"", "reboot", "REBOOT", "Reboot ", "None", "x"}) {
    EXPECT_EQ(static_cast<int>(MessageTypeFromName(name)), 0) << name;
  }
  for (const char* name : {"", "completed", "Done"}) {
    EXPECT_EQ(MessageStateFromName(name), MessageState::None) << name;
  }
}

TEST(MessageConstructors, RepliesCopyIdentifiersAndSetOutcome) {
  Message request;
  request.RequestId = "r-1";
  request.DeviceId = "SN1";
  request.Type = MessageType::SetConfiguration;
  // Class and data differ from what the replies must hold, and the pending state and partial flag
  // would betray a plain copy in the completed and failed cases.
  request.Class = "other";
  request.State = MessageState::Pending;
  request.Partial = true;
  request.Data = Payload{{"in", 1}};
  const Payload out{{"message", "ok"}};

  struct Case {
    Message got;
    MessageState state;
    bool partial;
  };
  const Case cases[] = {
      {NewResponse(request, MessageType::SetConfigurationResponse, out), MessageState::Completed,
       false},
      {NewError(request, MessageType::SetConfigurationResponse, out), MessageState::Failed, false},
      {NewPartial(request, MessageType::SetConfigurationResponse, out), MessageState::Pending,
       true},
  };
  for (const auto& c : cases) {
    const Message want{"r-1",
                       "SN1",
                       MessageType::SetConfigurationResponse,
                       std::string(kDeviceMessageClass),
                       c.state,
                       c.partial,
                       out};
    EXPECT_EQ(c.got, want) << String(c.state);
  }
}

TEST(MessageConstructors, NotifyAndConnect) {
  const Message n = NewNotify(MessageType::StatsNotify, "SN1", Payload{{"a", 1}});
  EXPECT_EQ(n, (Message{"", "SN1", MessageType::StatsNotify, std::string(kDeviceMessageClass),
                        MessageState::Completed, false, Payload{{"a", 1}}}));
  const ClientConnect c = NewConnect("SN1", Payload{{"model", "ZRM58"}});
  EXPECT_EQ(c, (ClientConnect{"com.quorbel.ws.common.ClientConnect", "SN1",
                              Payload{{"model", "ZRM58"}}}));
}

}  // namespace
}  // namespace msg
