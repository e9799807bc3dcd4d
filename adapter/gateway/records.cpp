#include "gateway/records.hpp"

#include <cstring>

#include "runtime/wire.hpp"
#include "tags/registry.hpp"

namespace {

constexpr std::uint16_t kSint = kCipTypeSint;
constexpr std::uint16_t kInt = kCipTypeInt;
constexpr std::uint16_t kDint = kCipTypeDint;
constexpr std::uint16_t kSintArray = kCipTypeArray | kCipTypeSint;

// A record's fields must tile it exactly; checked at compile time.
template <std::size_t N>
constexpr bool tiles(const RecordField (&fields)[N], std::uint16_t recordSize) {
  std::uint16_t at = 0;
  for (const RecordField& f : fields) {
    const std::uint16_t elements = f.arrayCount == 0 ? 1 : f.arrayCount;
    if (f.offset != at || f.size != elements * cipTypeSize(f.type)) {
      return false;
    }
    at = static_cast<std::uint16_t>(at + f.size);
  }
  return at == recordSize;
}

static_assert(kSmsPhoneNumber1 == kSmsOutputStr + kSmsTextMax);

constexpr std::uint16_t kMinImageLength = 28;  // an image of 28 bytes or fewer is refused

}  // namespace

constexpr RecordField kDiagFields[kDiagFieldCount] = {
    {"RSSI", 0, 1, kSint, 0},
    {"Min_RSSI", 1, 1, kSint, 0},
    {"Max_RSSI", 2, 1, kSint, 0},
    {"Cell_Net_State", 3, 1, kSint, 0},
    {"MAC_Address", 4, 6, kSintArray, 6},
    {"WAN_IP", 10, 4, kSintArray, 4},
    {"Cell_Net_Disconnects", 14, 4, kDint, 0},
    {"LAN_KBytes_Sent", 18, 4, kDint, 0},
    {"LAN_KBytes_Received", 22, 4, kDint, 0},
    {"WAN_KBytes_Sent", 26, 4, kDint, 0},
    {"WAN_KBytes_Received", 30, 4, kDint, 0},
    {"SMS_MSGs_Sent", 34, 4, kDint, 0},
    {"SMS_MSGs_Received", 38, 4, kDint, 0},
    {"SMS_MSGs_Free", 42, 4, kDint, 0},
    {"Power_Year", 46, 2, kInt, 0},
    {"Power_Month", 48, 2, kInt, 0},
    {"Power_Day", 50, 2, kInt, 0},
    {"Power_Hour", 52, 2, kInt, 0},
    {"Power_Min", 54, 2, kInt, 0},
    {"Power_Sec", 56, 2, kInt, 0},
    {"Link_Days", 58, 4, kDint, 0},
    {"Link_Hours", 62, 4, kDint, 0},
    {"Link_Min", 66, 2, kInt, 0},
    {"Link_Sec", 68, 2, kInt, 0},
    {"Data_Usage_Current_Day", 70, 4, kDint, 0},
    {"Data_Usage_Current_Month", 74, 4, kDint, 0},
    {"Data_Usage_Previous_Day", 78, 4, kDint, 0},
    {"Data_Usage_Previous_Month", 82, 4, kDint, 0},
    {"FW_Version", 86, 24, kSintArray, 24},
    {"Phone_Number", 110, 18, kSintArray, 18},
    {"IMEI", 128, 20, kSintArray, 20},
    {"Tunnel_Status", 148, 1, kSint, 0},
};

constexpr RecordField kSmsReceiveFields[kSmsReceiveFieldCount] = {
    {"DateTime", 0, 32, kSintArray, 32},
    {"Phone_Number", 32, 24, kSintArray, 24},
    {"Text_Str", 56, 160, kSintArray, 160},
};

constexpr RecordField kSmsSendFields[kSmsSendFieldCount] = {
    {"Out_Str_Size", kSmsOutStrSize, 2, kInt, 0},
    {"Num_To_Send", kSmsNumToSend, 2, kInt, 0},
    {"Output_Str", kSmsOutputStr, kSmsTextMax, kSintArray, kSmsTextMax},
    {"Ph_Number_1", kSmsPhoneNumber1, 24, kSintArray, 24},
    {"Ph_Number_2", kSmsPhoneNumber1 + 24, 24, kSintArray, 24},
    {"Ph_Number_3", kSmsPhoneNumber1 + 48, 24, kSintArray, 24},
    {"Ph_Number_4", kSmsPhoneNumber1 + 72, 24, kSintArray, 24},
    {"Ph_Number_5", kSmsPhoneNumber1 + 96, 24, kSintArray, 24},
};

static_assert(tiles(kDiagFields, kDiagRecordSize));
static_assert(tiles(kSmsReceiveFields, kSmsRecordSize));
static_assert(tiles(kSmsSendFields, kSmsRequestSize));

bool gw_readDiagnostic(std::uint8_t record[kDiagRecordSize]) {
  std::memset(record, 0, kDiagRecordSize);
  return eipGetDiagnostic(record) >= 0;
}

bool gw_readSms(std::uint8_t record[kSmsRecordSize], int mode) {
  std::memset(record, 0, kSmsRecordSize);
  return eipReadSms(record, mode) >= 0;
}

bool gw_sendSms(const std::uint8_t* image, std::uint16_t length) {
  // Exactly the structure's size: the layout its template describes. Any other length: the
  // compact image, recipients right behind the text, which PLC programs are written for. With
  // a 160-byte text and five recipients the two are the same bytes.
  const bool structure = length == kSmsRequestSize;
  if (length <= kMinImageLength) {
    return false;
  }
  std::uint8_t request[kSmsRequestSize] = {};
  const auto textSize = static_cast<std::int16_t>(wire::getU16Le(image + kSmsOutStrSize));
  wire::putU16Le(request + kSmsOutStrSize, static_cast<std::uint16_t>(textSize));
  if (textSize > static_cast<std::int16_t>(kSmsTextMax) || textSize < 0) {
    return false;
  }
  // A negative count is passed on as it is and sends to nobody.
  const auto count = static_cast<std::int16_t>(wire::getU16Le(image + kSmsNumToSend));
  wire::putU16Le(request + kSmsNumToSend, static_cast<std::uint16_t>(count));
  if (count > kSmsRecipientsMax) {
    return false;
  }
  // The text must be there whatever the count: a negative count cannot pay for missing text.
  const int recipients = count < 0 ? 0 : count;
  const std::size_t numbers =
      structure ? kSmsPhoneNumber1 : static_cast<std::size_t>(kSmsOutputStr + textSize);
  if (length < numbers + std::size_t{kSmsPhoneNumberSize} * static_cast<std::size_t>(recipients)) {
    return false;
  }
  // Only the counted text and recipients are taken: the rest of the request stays zero.
  std::memcpy(request + kSmsOutputStr, image + kSmsOutputStr, static_cast<std::size_t>(textSize));
  for (std::size_t i = 0; i < static_cast<std::size_t>(recipients); ++i) {
    std::memcpy(request + kSmsPhoneNumber1 + kSmsPhoneNumberSize * i,
                image + numbers + kSmsPhoneNumberSize * i, kSmsPhoneNumberSize);
  }
  (void)eipSendSms(request);
  return true;
}
