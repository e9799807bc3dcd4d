#include "gateway/gateway_tags.hpp"

#include <cstddef>

#include "gateway/records.hpp"
#include "tags/registry.hpp"

GatewayTagInstances g_gwTags;

namespace {

constexpr std::uint32_t kNoDimensions[3] = {0, 0, 0};

const TagTemplate* defineTemplate(const char* name, const RecordField* fields, std::size_t count) {
  TagTemplate* t = TagTemplate_Create(name);
  if (t == nullptr) {
    return nullptr;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!TagTemplate_AddMember(t, fields[i].name, fields[i].arrayCount, fields[i].type)) {
      return nullptr;
    }
  }
  TagTemplate_Finish(t);
  return t;
}

// The records the library fills are read-only to clients; the send request is written.
bool structureTag(const char* name, const TagTemplate* t, std::uint8_t access,
                  std::uint32_t* instance) {
  if (t == nullptr) {
    return false;
  }
  const auto type = static_cast<std::uint16_t>(kCipTypeStruct | t->instance);
  const TagObj* tag = TagObj_Create(name, type, static_cast<std::uint16_t>(t->structureSize),
                                    kNoDimensions, access);
  *instance = tag != nullptr ? tag->instance : 0;
  return tag != nullptr;
}

bool triggerTag(const char* name, std::uint32_t* instance) {
  const TagObj* tag = TagObj_Create(name, kCipTypeSint, 1, kNoDimensions, kTagReadWrite);
  *instance = tag != nullptr ? tag->instance : 0;
  return tag != nullptr;
}

}  // namespace

bool gw_createTags() {
  // The order fixes the instance numbers that clients see.
  const TagTemplate* smsData = defineTemplate("SMS_Data", kSmsSendFields, kSmsSendFieldCount);
  bool ok = structureTag("ZRM58_SMS_Data", smsData, kTagReadWrite, &g_gwTags.smsData);
  ok = ok && triggerTag("ZRM58_Diag_Reset", &g_gwTags.diagReset);
  const TagTemplate* rxSms =
      ok ? defineTemplate("RX_SMS_Text", kSmsReceiveFields, kSmsReceiveFieldCount) : nullptr;
  ok = ok && structureTag("ZRM58_RX_SMS_TEXT", rxSms, kTagReadOnly, &g_gwTags.rxSmsText);
  const TagTemplate* diag =
      ok ? defineTemplate("Diag_Info", kDiagFields, kDiagFieldCount) : nullptr;
  ok = ok && structureTag("ZRM58_Diag", diag, kTagReadOnly, &g_gwTags.diag);
  ok = ok && triggerTag("ZRM58_SMS_Clear", &g_gwTags.smsClear);
  ok = ok && triggerTag("ZRM58_Mod_Reboot", &g_gwTags.modReboot);
  ok = ok && triggerTag("ZRM58_Tunnel_Inhibit", &g_gwTags.tunnelInhibit);
  return ok;
}
