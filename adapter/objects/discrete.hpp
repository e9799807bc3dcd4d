#pragma once

// The discrete input (class 0x70) and discrete output (class 0x71) data objects, reached through
// the router's vendor-class fallback, and the read of an assembly's data (class 0x04) that shows
// what an I/O connection has delivered.

#include <cstdint>

#include "runtime/object_list.hpp"

struct DiscreteDataObject {
  std::uint16_t revision;
  std::uint16_t count;  // data words
  std::uint16_t data;
};

extern "C" DiscreteDataObject eips_vs_discreteInDataObj;
extern "C" DiscreteDataObject eips_vs_discreteOutDataObj;

// Start-up: revision 1, one word, 0.
void eips_discrete_init();
// Classes 0x70, 0x71 and assembly reads (class 0x04): 1 when it does not handle the request.
int eips_vendorClassFallback(const CipRequest* req, CipResponse* rsp);

// No rows: the router reaches these classes through the fallback.
inline constexpr CipObject kDiscreteObjects{.init = eips_discrete_init,
                                            .fallback = eips_vendorClassFallback};
