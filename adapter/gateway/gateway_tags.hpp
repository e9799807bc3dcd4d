#pragma once

// The gateway's structure templates and tags in the tag registry. Created once at start-up in
// a fixed order, so their instance numbers are fixed too:
//   1 template SMS_Data     2 ZRM58_SMS_Data     3 ZRM58_Diag_Reset
//   4 template RX_SMS_Text  5 ZRM58_RX_SMS_TEXT
//   6 template Diag_Info    7 ZRM58_Diag         8 ZRM58_SMS_Clear
//   9 ZRM58_Mod_Reboot     10 ZRM58_Tunnel_Inhibit

#include <cstdint>

struct GatewayTagInstances {
  std::uint32_t smsData;
  std::uint32_t diagReset;
  std::uint32_t rxSmsText;
  std::uint32_t diag;
  std::uint32_t smsClear;
  std::uint32_t modReboot;
  std::uint32_t tunnelInhibit;
};

// The tag instance numbers, by which the Read Tag and Write Tag handlers know the tags.
extern GatewayTagInstances g_gwTags;

// Defines the three templates and the seven tags (registry empty before the call). False when
// the registry's pools are too small, which only a change of this code can cause.
bool gw_createTags();
