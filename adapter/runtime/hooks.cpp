#include "runtime/hooks.hpp"

#include <cstdint>

void eips_file_init() {}
std::uint32_t eips_tcpip_status() {
  return 1;
}
