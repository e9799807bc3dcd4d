#include "runtime/hooks.hpp"

#include <cstdint>

void eips_file_init() {}
