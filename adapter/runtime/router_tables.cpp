// The object model's tables. Each object's builder adds its handlers and attribute rows here;
// a null handler answers "service not supported".

#include "gateway/vendor_classes.hpp"
#include "objects/identity.hpp"
#include "objects/network.hpp"
#include "runtime/connmgr.hpp"
#include "runtime/router.hpp"
#include "tags/browse.hpp"

namespace {

// Slot order: Get_Attributes_All, Reset, Get_Attribute_Single, Set_Attribute_Single,
// Execute PCCC, Forward_Open, Forward_Close, Set_Attributes_All.
constexpr ServiceRow emptyRow(std::uint8_t classId, std::uint8_t instance) {
  return ServiceRow{classId, instance, {}};
}

void fileObject(CpfContext* ctx) {
  eips_file_process(ctx, CIA_Struct.instance, CIA_Struct.attribute);
}
void symbolObject(CpfContext* ctx) {
  eips_symbol_process(ctx->request, ctx->response, CIA_Struct.instance);
}
void templateObject(CpfContext* ctx) {
  eips_template_process(ctx->request, ctx->response, CIA_Struct.instance);
}

constexpr ServiceRow getOnlyRow(std::uint8_t classId) {
  return ServiceRow{
      classId,
      0,
      {nullptr, nullptr, eips_getAttributeSingle, nullptr, nullptr, nullptr, nullptr, nullptr}};
}

}  // namespace

extern "C" {

// A row without a handler for a service answers 0x08 for it.
const ServiceRow ServiceTable[kServiceTableRows] = {
    {0x01,
     0,
     {eips_identity_classGetAttributesAll, eips_identity_classReset, eips_getAttributeSingle,
      nullptr, nullptr, nullptr, nullptr, nullptr}},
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
    getOnlyRow(0xF4),  // Port class
    getOnlyRow(0xF5),  // TCP/IP Interface class
    getOnlyRow(0xF6),  // Ethernet Link class
    {0xF4,             // Port: no Get_Attributes_All
     1,
     {nullptr, nullptr, eips_getAttributeSingle, eips_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
    {0xF5,  // TCP/IP Interface
     1,
     {eips_tcpip_getAttributesAll, nullptr, eips_getAttributeSingle, eips_setAttributeSingle,
      nullptr, nullptr, nullptr, nullptr}},
    {0xF6,  // Ethernet Link
     1,
     {eips_enet_getAttributesAll, nullptr, eips_getAttributeSingle, eips_setAttributeSingle,
      nullptr, nullptr, nullptr, nullptr}},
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

// Class attributes are get-only. Instance attributes of the network objects are get-and-set
// functions that answer both services themselves (a read-only one refuses the write); the
// Ethernet Link's Media Counters and Interface Control have no row, so both services answer
// "attribute not supported".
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

    {kAttrGet, 0xF4, 0, 1, kAttrKindUint, &eips_PortObj.classRevision, nullptr},
    {kAttrGet, 0xF4, 0, 2, kAttrKindUint, &eips_PortObj.maxInstance, nullptr},
    {kAttrGet, 0xF4, 0, 3, kAttrKindUint, &eips_PortObj.numInstances, nullptr},
    {kAttrGet, 0xF4, 0, 8, kAttrKindUint, &eips_PortObj.entryPort, nullptr},
    {kAttrGet, 0xF4, 0, 9, kAttrKindComputed, nullptr, eips_port_instanceInfo},
    {kAttrGetSet, 0xF4, 1, 1, kAttrKindComputed, nullptr, eips_port_type},
    {kAttrGetSet, 0xF4, 1, 2, kAttrKindComputed, nullptr, eips_port_number},
    {kAttrGetSet, 0xF4, 1, 3, kAttrKindComputed, nullptr, eips_port_linkObject},
    {kAttrGetSet, 0xF4, 1, 4, kAttrKindComputed, nullptr, eips_port_name},
    {kAttrGetSet, 0xF4, 1, 7, kAttrKindComputed, nullptr, eips_port_nodeAddress},

    {kAttrGet, 0xF5, 0, 1, kAttrKindUint, &eips_TcpObj.classRevision, nullptr},
    {kAttrGetSet, 0xF5, 1, 1, kAttrKindComputed, nullptr, eips_tcpip_statusAttribute},
    {kAttrGetSet, 0xF5, 1, 2, kAttrKindComputed, nullptr, eips_tcpip_capability},
    {kAttrGetSet, 0xF5, 1, 3, kAttrKindComputed, nullptr, eips_tcpip_configControl},
    {kAttrGetSet, 0xF5, 1, 4, kAttrKindComputed, nullptr, eips_tcpip_physicalLink},
    {kAttrGetSet, 0xF5, 1, 5, kAttrKindComputed, nullptr, eips_tcpip_interfaceConfig},
    {kAttrGetSet, 0xF5, 1, 6, kAttrKindComputed, nullptr, eips_tcpip_hostName},

    {kAttrGet, 0xF6, 0, 1, kAttrKindUint, &eips_EnetObj.classRevision, nullptr},
    {kAttrGetSet, 0xF6, 1, 1, kAttrKindComputed, nullptr, eips_enet_speed},
    {kAttrGetSet, 0xF6, 1, 2, kAttrKindComputed, nullptr, eips_enet_flags},
    {kAttrGetSet, 0xF6, 1, 3, kAttrKindComputed, nullptr, eips_enet_physicalAddress},
    {kAttrGetSet, 0xF6, 1, 4, kAttrKindComputed, nullptr, eips_enet_counters},
};

const std::uint16_t AttributeTableRows = sizeof AttributeTable / sizeof AttributeTable[0];

// File (EDS upload), Symbol and Template objects: reached however the request arrives.
const ClassRow ClassTable[] = {
    {0x37, fileObject},
    {0x6B, symbolObject},
    {0x6C, templateObject},
};
const std::uint16_t ClassTableRows = sizeof ClassTable / sizeof ClassTable[0];
}
