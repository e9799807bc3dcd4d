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
  // The empty braces value-initialise the handler array, so every slot is null and no service on
  // this class and instance reaches a handler. To give such an object its first service, replace
  // its emptyRow call in ServiceTable with a full row; changing this helper would alter all the
  // objects that use it.
  return ServiceRow{classId, instance, {}};
}

// Adapts the file object to the handler type ClassTable stores, which takes nothing but the
// context. Instance and attribute come from CIA_Struct, which is shared state and not part of ctx,
// so it must already hold the path of the request in ctx when this runs. A stale CIA_Struct would
// send a valid request to the wrong instance.
void fileObject(CpfContext* ctx) {
  // The whole context goes on here, while the symbol and template handlers below pass only its
  // request and response.
  eips_file_process(ctx, CIA_Struct.instance, CIA_Struct.attribute);
}
// Same adaptation and same dependence on CIA_Struct, but only the instance is taken from it. An
// attribute in the path is not forwarded, so eips_symbol_process does not receive one as an
// argument.
void symbolObject(CpfContext* ctx) {
  eips_symbol_process(ctx->request, ctx->response, CIA_Struct.instance);
}
// Takes the instance from CIA_Struct as symbolObject does. The two wrappers have the same shape
// and differ only in the function they call, so swapping them in ClassTable would still compile.
void templateObject(CpfContext* ctx) {
  eips_template_process(ctx->request, ctx->response, CIA_Struct.instance);
}

// Builds the class-level row of an object whose class attributes can only be read. Instance is
// fixed at 0, so getOnlyRow(kClassPort) covers the Port class itself, and instance 1 needs its own
// row in ServiceTable. The empty set slot agrees with AttributeTable, where the rows for instance
// 0 are all kAttrGet.
constexpr ServiceRow getOnlyRow(std::uint8_t classId) {
  // Handlers are matched to services by position alone: index 2 is Get_Attribute_Single. The
  // entries share one type, so a handler moved by one place still compiles and then answers a
  // different service.
  return ServiceRow{
      classId,
      0,
      {nullptr, nullptr, eips_getAttributeSingle, nullptr, nullptr, nullptr, nullptr, nullptr}};
}

}  // namespace

extern "C" {

// A row without a handler for a service answers 0x08 for it.
const ServiceRow ServiceTable[kServiceTableRows] = {
    {kClassIdentity,
     0,
     {eips_identity_classGetAttributesAll, eips_identity_classReset, eips_getAttributeSingle,
      nullptr, nullptr, nullptr, nullptr, nullptr}},
    {kClassIdentity,
     1,
     {eips_identity_getAttributesAll, eips_identity_reset, eips_getAttributeSingle, nullptr,
      nullptr, nullptr, nullptr, nullptr}},
    emptyRow(kClassMessageRouter, 0),
    emptyRow(kClassMessageRouter, 1),
    emptyRow(kClassConnectionManager, 0),
    {kClassConnectionManager,
     1,
     {nullptr, nullptr, nullptr, nullptr, nullptr, eips_conn_forwardOpen, eips_conn_forwardClose,
      nullptr}},
    getOnlyRow(kClassPort),          // Port class
    getOnlyRow(kClassTcpIp),         // TCP/IP Interface class
    getOnlyRow(kClassEthernetLink),  // Ethernet Link class
    {kClassPort,                     // Port: no Get_Attributes_All
     1,
     {nullptr, nullptr, eips_getAttributeSingle, eips_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
    {kClassTcpIp,
     1,
     {eips_tcpip_getAttributesAll, nullptr, eips_getAttributeSingle, eips_setAttributeSingle,
      nullptr, nullptr, nullptr, nullptr}},
    {kClassEthernetLink,
     1,
     {eips_enet_getAttributesAll, nullptr, eips_getAttributeSingle, eips_setAttributeSingle,
      nullptr, nullptr, nullptr, nullptr}},
    emptyRow(kClassPccc, 0),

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
    {kAttrGet, kClassIdentity, 0, 1, kAttrKindUint, &eips_IDObj.classRevision, nullptr},
    {kAttrGet, kClassIdentity, 0, 2, kAttrKindUint, &eips_IDObj.maxInstance, nullptr},
    {kAttrGet, kClassIdentity, 1, 1, kAttrKindUint, &eips_IDObj.vendorId, nullptr},
    {kAttrGet, kClassIdentity, 1, 2, kAttrKindUint, &eips_IDObj.deviceType, nullptr},
    {kAttrGet, kClassIdentity, 1, 3, kAttrKindUint, &eips_IDObj.productCode, nullptr},
    {kAttrGet, kClassIdentity, 1, 4, kAttrKindUint, &eips_IDObj.revision, nullptr},
    {kAttrGet, kClassIdentity, 1, 5, kAttrKindWord, &eips_IDObj.status, nullptr},
    {kAttrGet, kClassIdentity, 1, 6, kAttrKindUdint, &eips_IDObj.serialNumber, nullptr},
    {kAttrGet, kClassIdentity, 1, 7, kAttrKindComputed, nullptr, eips_identity_productName},

    {kAttrGet, kClassPort, 0, 1, kAttrKindUint, &eips_PortObj.classRevision, nullptr},
    {kAttrGet, kClassPort, 0, 2, kAttrKindUint, &eips_PortObj.maxInstance, nullptr},
    {kAttrGet, kClassPort, 0, 3, kAttrKindUint, &eips_PortObj.numInstances, nullptr},
    {kAttrGet, kClassPort, 0, 8, kAttrKindUint, &eips_PortObj.entryPort, nullptr},
    {kAttrGet, kClassPort, 0, 9, kAttrKindComputed, nullptr, eips_port_instanceInfo},
    {kAttrGetSet, kClassPort, 1, 1, kAttrKindComputed, nullptr, eips_port_type},
    {kAttrGetSet, kClassPort, 1, 2, kAttrKindComputed, nullptr, eips_port_number},
    {kAttrGetSet, kClassPort, 1, 3, kAttrKindComputed, nullptr, eips_port_linkObject},
    {kAttrGetSet, kClassPort, 1, 4, kAttrKindComputed, nullptr, eips_port_name},
    {kAttrGetSet, kClassPort, 1, 7, kAttrKindComputed, nullptr, eips_port_nodeAddress},

    {kAttrGet, kClassTcpIp, 0, 1, kAttrKindUint, &eips_TcpObj.classRevision, nullptr},
    {kAttrGetSet, kClassTcpIp, 1, 1, kAttrKindComputed, nullptr, eips_tcpip_statusAttribute},
    {kAttrGetSet, kClassTcpIp, 1, 2, kAttrKindComputed, nullptr, eips_tcpip_capability},
    {kAttrGetSet, kClassTcpIp, 1, 3, kAttrKindComputed, nullptr, eips_tcpip_configControl},
    {kAttrGetSet, kClassTcpIp, 1, 4, kAttrKindComputed, nullptr, eips_tcpip_physicalLink},
    {kAttrGetSet, kClassTcpIp, 1, 5, kAttrKindComputed, nullptr, eips_tcpip_interfaceConfig},
    {kAttrGetSet, kClassTcpIp, 1, 6, kAttrKindComputed, nullptr, eips_tcpip_hostName},

    {kAttrGet, kClassEthernetLink, 0, 1, kAttrKindUint, &eips_EnetObj.classRevision, nullptr},
    {kAttrGetSet, kClassEthernetLink, 1, 1, kAttrKindComputed, nullptr, eips_enet_speed},
    {kAttrGetSet, kClassEthernetLink, 1, 2, kAttrKindComputed, nullptr, eips_enet_flags},
    {kAttrGetSet, kClassEthernetLink, 1, 3, kAttrKindComputed, nullptr, eips_enet_physicalAddress},
    {kAttrGetSet, kClassEthernetLink, 1, 4, kAttrKindComputed, nullptr, eips_enet_counters},
};

// Derived from the initialiser, so adding or deleting an attribute row needs no other edit; the
// rows above give 31. The division has to stand where the full array is visible, because an
// unsized declaration has no sizeof. ServiceTable differs: its bound is the constant
// kServiceTableRows, so too many rows fail to compile, while too few silently leave zero-filled
// rows at the end.
const std::uint16_t AttributeTableRows = sizeof AttributeTable / sizeof AttributeTable[0];

// File (EDS upload), Symbol and Template objects: reached however the request arrives.
const ClassRow ClassTable[] = {
    {kClassFile, fileObject},
    {kClassSymbol, symbolObject},
    {kClassTemplate, templateObject},
};
// Gives 3 for the rows above. A class row names neither an instance nor a service, so one handler
// covers every instance of its class and has to tell the services apart itself. None of these
// three classes has a row in ServiceTable.
const std::uint16_t ClassTableRows = sizeof ClassTable / sizeof ClassTable[0];
}
