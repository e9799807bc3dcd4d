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

#include "runtime/object_list.hpp"

void eips_diag_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_diag_getAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_diagReset_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_smsSend_setAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_smsReceive_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_smsReceive_getAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_smsClear_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_moduleReboot_setAttributeSingle(CpfContext* ctx, std::uint16_t row);
void eips_tunnelInhibit_setAttributeSingle(CpfContext* ctx, std::uint16_t row);

constexpr ServiceRow vendorRow(std::uint8_t classId, std::uint16_t slot, ServiceHandler handler,
                               std::uint16_t slot2 = kSlotNone, ServiceHandler handler2 = nullptr) {
  ServiceRow row{classId, 1, {}};
  row.handlers[slot] = handler;
  if (slot2 != kSlotNone) {
    row.handlers[slot2] = handler2;
  }
  return row;
}

inline constexpr ServiceRow kVendorClassServices[] = {
    vendorRow(0xA1, kSlotGetAttributesAll, eips_diag_getAttributesAll, kSlotGetAttributeSingle,
              eips_diag_getAttributeSingle),
    vendorRow(0xA2, kSlotSetAttributeSingle, eips_diagReset_setAttributeSingle),
    vendorRow(0xA4, kSlotSetAttributesAll, eips_smsSend_setAttributesAll),
    vendorRow(0xA6, kSlotGetAttributesAll, eips_smsReceive_getAttributesAll,
              kSlotGetAttributeSingle, eips_smsReceive_getAttributeSingle),
    vendorRow(0xA7, kSlotSetAttributeSingle, eips_smsClear_setAttributeSingle),
    vendorRow(0xA8, kSlotSetAttributeSingle, eips_moduleReboot_setAttributeSingle),
    vendorRow(0xA9, kSlotSetAttributeSingle, eips_tunnelInhibit_setAttributeSingle),
};

// The seven classes share one file pair and one list entry.
inline constexpr CipObject kVendorClasses{.services = kVendorClassServices};
