#include "runtime/hooks.hpp"

#include <cstdint>

std::uint32_t eips_tcpip_status() {
  return 1;
}
