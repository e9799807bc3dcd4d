#include "runtime/hooks.hpp"

#include <cstdint>

#include "runtime/io_config.hpp"

void eips_data_init() {
  eips_ioConfig_load();
}
void eips_io_init() {}
std::uint16_t eips_io_countActive() {
  return 0;
}
void eips_io_consume(std::uint32_t, const std::uint8_t*, std::uint32_t) {}
void eips_file_init() {}
std::uint32_t eips_tcpip_status() {
  return 1;
}
