#pragma once

// QoS object (class 0x48), one instance: the DSCP values that the adapter's traffic carries,
// set by network engineers to match the plant's priorities. Values written are kept in a file
// of the device and take effect at the next start, so a running connection never changes its
// marking.

#include <cstdint>

#include "runtime/object_list.hpp"

inline constexpr std::uint16_t kClassQos = 0x48;
inline constexpr const char* kQosFile = "/velm/etc/zrm20eip-qos.conf";

// Attribute 1 (802.1Q tagging, not built: always 0) and the DSCP values of attributes 4-8, as
// stored: what the next start uses.
struct QosStore {
  std::uint16_t classRevision;
  std::uint16_t maxInstance;
  std::uint8_t tagEnable;
  std::uint8_t dscp[5];  // urgent, scheduled, high, low, explicit (attributes 4-8)
};
extern "C" QosStore eips_QosObj;

// Start-up: the stored values (the defaults 55, 47, 43, 31, 27 where the file gives none), and
// the adapter's DSCP marks from them.
void eips_qos_init();

// Attribute functions: each answers Get_Attribute_Single and Set_Attribute_Single itself.
void eips_qos_tagEnable(const CipRequest* req, CipResponse* rsp);
template <int Index>
void eips_qos_dscp(const CipRequest* req, CipResponse* rsp);

inline constexpr ServiceRow kQosServices[] = {
    {kClassQos,
     0,
     {nullptr, nullptr, eips_getAttributeSingle, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {kClassQos,
     1,
     {nullptr, nullptr, eips_getAttributeSingle, eips_setAttributeSingle, nullptr, nullptr, nullptr,
      nullptr}},
};
inline constexpr AttributeRow kQosAttributes[] = {
    {kAttrGet, kClassQos, 0, 1, kAttrKindUint, &eips_QosObj.classRevision, nullptr},
    {kAttrGet, kClassQos, 0, 2, kAttrKindUint, &eips_QosObj.maxInstance, nullptr},
    {kAttrGetSet, kClassQos, 1, 1, kAttrKindComputed, nullptr, eips_qos_tagEnable, 1},
    {kAttrGetSet, kClassQos, 1, 4, kAttrKindComputed, nullptr, eips_qos_dscp<0>, 1},
    {kAttrGetSet, kClassQos, 1, 5, kAttrKindComputed, nullptr, eips_qos_dscp<1>, 1},
    {kAttrGetSet, kClassQos, 1, 6, kAttrKindComputed, nullptr, eips_qos_dscp<2>, 1},
    {kAttrGetSet, kClassQos, 1, 7, kAttrKindComputed, nullptr, eips_qos_dscp<3>, 1},
    {kAttrGetSet, kClassQos, 1, 8, kAttrKindComputed, nullptr, eips_qos_dscp<4>, 1},
};
inline constexpr CipObject kQosObject{.services = kQosServices,
                                      .attributes = kQosAttributes,
                                      .init = eips_qos_init,
                                      .connectionTarget = true};
