#pragma once

// The records exchanged with the platform library, as byte layouts: packed, every multi-byte
// number little-endian, each member right behind the previous one. They are handled as byte
// arrays with these offsets, never as C structures.

#include <cstddef>
#include <cstdint>

#include "gateway/vuvivi.h"

struct RecordField {
  const char* name;  // structure template member name
  std::uint16_t offset;
  std::uint16_t size;
  std::uint16_t type;        // CIP type code; arrays carry the array bit
  std::uint16_t arrayCount;  // elements of an array member, 0 for a single value
};

inline constexpr std::uint16_t kDiagRecordSize = VUVIVI_DIAG_RECORD_SIZE;
inline constexpr std::uint16_t kSmsRecordSize = VUVIVI_SMS_RECORD_SIZE;
inline constexpr std::uint16_t kSmsRequestSize = VUVIVI_SMS_REQUEST_SIZE;
// A buffer for either record read from the library.
inline constexpr std::uint16_t kReadRecordMax =
    kSmsRecordSize > kDiagRecordSize ? kSmsRecordSize : kDiagRecordSize;

// DiagnosticRecord (template "Diag_Info"), filled by eipGetDiagnostic.
inline constexpr std::size_t kDiagFieldCount = 32;
extern const RecordField kDiagFields[kDiagFieldCount];
// SmsReceiveRecord (template "RX_SMS_Text"), filled by eipReadSms.
inline constexpr std::size_t kSmsReceiveFieldCount = 3;
extern const RecordField kSmsReceiveFields[kSmsReceiveFieldCount];
// SmsSendRequest (template "SMS_Data"), handed to eipSendSms.
inline constexpr std::size_t kSmsSendFieldCount = 8;
extern const RecordField kSmsSendFields[kSmsSendFieldCount];

// SmsSendRequest offsets used when building a request.
inline constexpr std::uint16_t kSmsOutStrSize = 0;
inline constexpr std::uint16_t kSmsNumToSend = 2;
inline constexpr std::uint16_t kSmsOutputStr = 4;
inline constexpr std::uint16_t kSmsTextMax = 160;
inline constexpr std::uint16_t kSmsPhoneNumber1 = 164;
inline constexpr std::uint16_t kSmsPhoneNumberSize = 24;
inline constexpr std::int16_t kSmsRecipientsMax = 5;

// Read the record afresh from the library into a zero-filled buffer. True when the library
// reported success; on failure the buffer holds what it filled (zeros elsewhere).
bool gw_readDiagnostic(std::uint8_t record[kDiagRecordSize]);
// mode: 1 for whole-record reads, 0 for single-attribute reads.
bool gw_readSms(std::uint8_t record[kSmsRecordSize], int mode);

// Validates a send image of `length` bytes, builds the 284-byte request and hands it to the
// library. An image of exactly 284 bytes is the SMS_Data layout (recipients at their member
// offsets); any other length is the compact image (text size, recipient count, the text, then
// 24 bytes per recipient right behind it). The same checks apply to both. False, without
// calling the library, when the image is rejected.
bool gw_sendSms(const std::uint8_t* image, std::uint16_t length);
