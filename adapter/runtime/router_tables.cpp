// The object model's tables. Each object's builder adds its handlers and attribute rows here;
// a null handler answers "service not supported".

#include "gateway/vendor_classes.hpp"
#include "objects/identity.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/router.hpp"

namespace {

// Slot order: Get_Attributes_All, Reset, Get_Attribute_Single, Set_Attribute_Single,
// Execute PCCC, Forward_Open, Forward_Close, Set_Attributes_All.
constexpr ServiceRow emptyRow(std::uint8_t classId, std::uint8_t instance) {
  return ServiceRow{classId, instance, {}};
}

}  // namespace

extern "C" {

// Rows without handlers belong to objects that are not in this build yet: Port, TCP/IP
// Interface and Ethernet Link (0xF4-0xF6). Their builders fill the slots; until then the
// router answers 0x08 for them.
const ServiceRow ServiceTable[kServiceTableRows] = {
    {0x01,
     0,
     {nullptr, eips_identity_classReset, eips_getAttributeSingle, nullptr, nullptr, nullptr,
      nullptr, nullptr}},
    {0x01,
     1,
     {eips_identity_getAttributesAll, eips_identity_reset, eips_getAttributeSingle, nullptr,
      nullptr, nullptr, nullptr, nullptr}},
    emptyRow(0x02, 0),  // Message Router
    emptyRow(0x02, 1),
    emptyRow(0x06, 0),  // Connection Manager class
    {0x06,
     1,
     {nullptr, nullptr, nullptr, nullptr, nullptr, eips_conn_forwardOpen, eips_conn_forwardClose,
      nullptr}},
    emptyRow(0xF4, 0),  // Port class: Get_Attribute_Single
    emptyRow(0xF5, 0),  // TCP/IP Interface class: Get_Attribute_Single
    emptyRow(0xF6, 0),  // Ethernet Link class: Get_Attribute_Single
    emptyRow(0xF4, 1),  // Port: Get_Attributes_All, Get/Set_Attribute_Single
    emptyRow(0xF5, 1),  // TCP/IP Interface: Get_Attributes_All, Get/Set_Attribute_Single
    emptyRow(0xF6, 1),  // Ethernet Link: Get_Attributes_All, Get/Set_Attribute_Single
    emptyRow(0x67, 0),  // PCCC

    // The gateway's vendor-specific classes, instance 1 only.
    {0xA1,  // DiagnosticsObject
     1,
     {eips_diag_getAttributesAll, nullptr, eips_diag_getAttributeSingle, nullptr, nullptr, nullptr,
      nullptr, nullptr}},
    {0xA2,  // DiagnosticsResetObject
     1,
     {nullptr, nullptr, nullptr, eips_diagReset_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
    {0xA4,  // SmsSendObject
     1,
     {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      eips_smsSend_setAttributesAll}},
    {0xA6,  // SmsReceiveObject
     1,
     {eips_smsReceive_getAttributesAll, nullptr, eips_smsReceive_getAttributeSingle, nullptr,
      nullptr, nullptr, nullptr, nullptr}},
    {0xA7,  // SmsClearObject
     1,
     {nullptr, nullptr, nullptr, eips_smsClear_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
    {0xA8,  // ModuleRebootObject
     1,
     {nullptr, nullptr, nullptr, eips_moduleReboot_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
    {0xA9,  // TunnelInhibitObject
     1,
     {nullptr, nullptr, nullptr, eips_tunnelInhibit_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
};

// Identity rows now; the Port, TCP/IP Interface and Ethernet Link rows follow with their
// objects.
const AttributeRow AttributeTable[] = {
    {kAttrGet, 0x01, 0, 1, kAttrKindUint, &eips_IDObj.classRevision, nullptr},
    {kAttrGet, 0x01, 0, 2, kAttrKindUint, &eips_IDObj.maxInstance, nullptr},
    {kAttrGet, 0x01, 1, 1, kAttrKindUint, &eips_IDObj.vendorId, nullptr},
    {kAttrGet, 0x01, 1, 2, kAttrKindUint, &eips_IDObj.deviceType, nullptr},
    {kAttrGet, 0x01, 1, 3, kAttrKindUint, &eips_IDObj.productCode, nullptr},
    {kAttrGet, 0x01, 1, 4, kAttrKindUint, &eips_IDObj.revision, nullptr},
    {kAttrGet, 0x01, 1, 5, kAttrKindWord, &eips_IDObj.status, nullptr},
    {kAttrGet, 0x01, 1, 6, kAttrKindUdint, &eips_IDObj.serialNumber, nullptr},
    {kAttrGet, 0x01, 1, 7, kAttrKindComputed, nullptr, eips_identity_productName},
};

const std::uint16_t AttributeTableRows = sizeof AttributeTable / sizeof AttributeTable[0];
}
