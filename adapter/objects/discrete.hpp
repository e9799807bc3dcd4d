#pragma once

// The discrete input (class 0x70) and discrete output (class 0x71) data objects, reached through
// the router's vendor-class fallback, and the read of an assembly's data (class 0x04) that shows
// what an I/O connection has delivered.

#include <cstdint>

#include "runtime/hooks.hpp"  // eips_discrete_init

struct DiscreteDataObject {
  std::uint16_t revision;
  std::uint16_t count;  // data words
  std::uint16_t data;
};

extern "C" DiscreteDataObject eips_vs_discreteInDataObj;
extern "C" DiscreteDataObject eips_vs_discreteOutDataObj;
