#pragma once

// The objects that describe the adapter's network port: TCP/IP Interface (class 0xF5),
// Ethernet Link (0xF6) and Port (0xF4), one instance each. Every value is read from the
// platform library when it is asked for; only the class stores are kept.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "runtime/object_list.hpp"

struct TcpIpStore {
  std::uint16_t classRevision;
};
struct EthernetLinkStore {
  std::uint16_t classRevision;
  std::uint16_t maxInstance;  // kept for the record layout, served by no attribute
  std::uint16_t numInstances;
};
struct PortStore {
  std::uint16_t classRevision;
  std::uint16_t maxInstance;
  std::uint16_t numInstances;
  std::uint16_t entryPort;
};
extern "C" TcpIpStore eips_TcpObj;
extern "C" EthernetLinkStore eips_EnetObj;
extern "C" PortStore eips_PortObj;

// Start-up: the class stores.
void eips_tcpip_init();
void eips_enet_init();
void eips_port_init();

struct CpfContext;
struct CipRequest;
struct CipResponse;

// ServiceTable handlers (instance 1).
void eips_tcpip_getAttributesAll(CpfContext* ctx, std::uint16_t row);
void eips_enet_getAttributesAll(CpfContext* ctx, std::uint16_t row);

// AttributeTable functions. Each instance attribute answers Get_Attribute_Single and
// Set_Attribute_Single itself (a read-only one refuses the set) and any other service with
// 0x08.
void eips_tcpip_statusAttribute(const CipRequest* req, CipResponse* rsp);
void eips_tcpip_capability(const CipRequest* req, CipResponse* rsp);
void eips_tcpip_configControl(const CipRequest* req, CipResponse* rsp);
void eips_tcpip_physicalLink(const CipRequest* req, CipResponse* rsp);
void eips_tcpip_interfaceConfig(const CipRequest* req, CipResponse* rsp);
void eips_tcpip_hostName(const CipRequest* req, CipResponse* rsp);
void eips_enet_speed(const CipRequest* req, CipResponse* rsp);
void eips_enet_flags(const CipRequest* req, CipResponse* rsp);
void eips_enet_physicalAddress(const CipRequest* req, CipResponse* rsp);
void eips_enet_counters(const CipRequest* req, CipResponse* rsp);
void eips_port_instanceInfo(const CipRequest* req, CipResponse* rsp);  // class attribute 9
void eips_port_type(const CipRequest* req, CipResponse* rsp);
void eips_port_number(const CipRequest* req, CipResponse* rsp);
void eips_port_linkObject(const CipRequest* req, CipResponse* rsp);
void eips_port_name(const CipRequest* req, CipResponse* rsp);
void eips_port_nodeAddress(const CipRequest* req, CipResponse* rsp);

// ServiceTable rows: instance 0 serves Get_Attribute_Single, instance 1 also
// Get_Attributes_All (none for the Port) and Set_Attribute_Single.
constexpr ServiceRow networkClassRow(std::uint8_t classId) {
  return ServiceRow{
      classId,
      0,
      {nullptr, nullptr, eips_getAttributeSingle, nullptr, nullptr, nullptr, nullptr, nullptr}};
}
constexpr ServiceRow networkInstanceRow(std::uint8_t classId, ServiceHandler getAll) {
  return ServiceRow{classId,
                    1,
                    {getAll, nullptr, eips_getAttributeSingle, eips_setAttributeSingle, nullptr,
                     nullptr, nullptr, nullptr}};
}

// Class attributes are get-only. Every instance attribute is a get-and-set function that answers
// both services itself (a read-only one refuses the write). The Ethernet Link's Media Counters
// and Interface Control have no row, so both services answer "attribute not supported".
inline constexpr ServiceRow kTcpIpServices[] = {
    networkClassRow(kClassTcpIp),
    networkInstanceRow(kClassTcpIp, eips_tcpip_getAttributesAll),
};
inline constexpr AttributeRow kTcpIpAttributes[] = {
    {kAttrGet, kClassTcpIp, 0, 1, kAttrKindUint, &eips_TcpObj.classRevision, nullptr},
    {kAttrGetSet, kClassTcpIp, 1, 1, kAttrKindComputed, nullptr, eips_tcpip_statusAttribute},
    {kAttrGetSet, kClassTcpIp, 1, 2, kAttrKindComputed, nullptr, eips_tcpip_capability},
    {kAttrGetSet, kClassTcpIp, 1, 3, kAttrKindComputed, nullptr, eips_tcpip_configControl, 4},
    {kAttrGetSet, kClassTcpIp, 1, 4, kAttrKindComputed, nullptr, eips_tcpip_physicalLink},
    {kAttrGetSet, kClassTcpIp, 1, 5, kAttrKindComputed, nullptr, eips_tcpip_interfaceConfig},
    {kAttrGetSet, kClassTcpIp, 1, 6, kAttrKindComputed, nullptr, eips_tcpip_hostName},
};
inline constexpr CipObject kTcpIpObject{.services = kTcpIpServices,
                                        .attributes = kTcpIpAttributes,
                                        .init = eips_tcpip_init,
                                        .connectionTarget = true};

inline constexpr ServiceRow kEthernetLinkServices[] = {
    networkClassRow(kClassEthernetLink),
    networkInstanceRow(kClassEthernetLink, eips_enet_getAttributesAll),
};
inline constexpr AttributeRow kEthernetLinkAttributes[] = {
    {kAttrGet, kClassEthernetLink, 0, 1, kAttrKindUint, &eips_EnetObj.classRevision, nullptr},
    {kAttrGetSet, kClassEthernetLink, 1, 1, kAttrKindComputed, nullptr, eips_enet_speed},
    {kAttrGetSet, kClassEthernetLink, 1, 2, kAttrKindComputed, nullptr, eips_enet_flags},
    {kAttrGetSet, kClassEthernetLink, 1, 3, kAttrKindComputed, nullptr, eips_enet_physicalAddress},
    {kAttrGetSet, kClassEthernetLink, 1, 4, kAttrKindComputed, nullptr, eips_enet_counters},
};
inline constexpr CipObject kEthernetLinkObject{.services = kEthernetLinkServices,
                                               .attributes = kEthernetLinkAttributes,
                                               .init = eips_enet_init,
                                               .connectionTarget = true};

inline constexpr ServiceRow kPortServices[] = {
    networkClassRow(kClassPort),
    networkInstanceRow(kClassPort, nullptr),
};
inline constexpr AttributeRow kPortAttributes[] = {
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
};
inline constexpr CipObject kPortObject{.services = kPortServices,
                                       .attributes = kPortAttributes,
                                       .init = eips_port_init,
                                       .connectionTarget = true};

// ---- What an Interface Configuration or Host Name write does on the device ----

// Addresses in host order (first octet most significant).
struct InterfaceConfig {
  std::uint32_t ip;
  std::uint32_t mask;
  std::uint32_t gateway;
  std::uint32_t nameServer;
  std::uint32_t nameServer2;
};

// An address a host can be configured with: not 0.0.0.0, not 127.0.0.1, last octet neither 0
// nor 255, first octet outside the multicast range 224-239.
bool eips_addressUsable(std::uint32_t addr);

// Checks the addresses, then writes /tmp/wattcp.cfg, applies address, mask and routes to the
// served interface, sets the name servers and asks for a module reset. 0, or the CIP general
// status that refuses the request (nothing is changed then).
std::uint8_t applyInterfaceConfig(const InterfaceConfig& config);

// /tmp/wattcp.cfg (under the device root) for `interfaces` 1 or 2; the address texts are
// dotted, the mask and gateway may be null or empty. 0, or negative when an address does not
// parse or the file cannot be written.
int writeWattcpFile(const char* ip, const char* mask, const char* gateway, int interfaces);
// The same with the time stamp given (local time of the change).
int writeWattcpFileAt(const char* ip, const char* mask, const char* gateway, int interfaces,
                      const std::tm& when);

// Applies the addresses (four octets each) through the platform library. 0; 0x30 when an
// octet is outside 0-255; 0x31 when a library call failed.
int setInterfaceAddresses(const char* ifname, const int ip[4], const int mask[4],
                          const int gateway[4]);

// Writes /etc/hostname (under the device root) and sets the host name of the process's UTS
// namespace. 0, or 0x19 when either fails.
std::uint8_t setHostNameFile(std::uint16_t length, const char* name);

// The system's host name calls, kept apart so that the unit tests can stand in for them.
int eips_sys_gethostname(char* name, std::size_t cap);
int eips_sys_sethostname(const char* name, std::size_t length);

// Helpers shared by the three objects.
namespace netobj {

// The Get_Attributes_All replies of the instances.
void putAllTcpIp(CipResponse* rsp);
void putAllEthernetLink(CipResponse* rsp);

// For an attribute that can only be read: true when the request is a read (the caller then
// appends the value); otherwise the refusal is set (0x0E for a write, 0x08 for any other).
bool readOnly(const CipRequest* req, CipResponse* rsp);

// The served interface's IPv4 address, host order; 0 when it has none.
std::uint32_t currentAddress();

// An address through one of the platform library's getters, host order; 0 when it fails.
std::uint32_t readAddress(int (*get)(const char*, unsigned char*));

// The four octets of a host-order address, first octet first.
void octets(std::uint32_t addr, int out[4]);

// A path of one class and one instance segment, with its size in words first.
void putLinkPath(CipResponse* rsp, std::uint8_t classId);

}  // namespace netobj
