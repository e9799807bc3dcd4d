#pragma once

// The gateway's vendor-specific classes, each with the single instance 1, reached through the
// router's ServiceTable:
//   0xA1 DiagnosticsObject       Get_Attributes_All, Get_Attribute_Single
//   0xA2 DiagnosticsResetObject  Set_Attribute_Single
//   0xA4 SmsSendObject           Set_Attributes_All
//   0xA6 SmsReceiveObject        Get_Attributes_All, Get_Attribute_Single
//   0xA7 SmsClearObject, 0xA8 ModuleRebootObject, 0xA9 TunnelInhibitObject
//                                Set_Attribute_Single

#include <cstdint>

struct CpfContext;

void eips_diag_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_diag_getAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_diagReset_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_smsSend_setAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_smsReceive_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_smsReceive_getAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_smsClear_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_moduleReboot_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_tunnelInhibit_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
