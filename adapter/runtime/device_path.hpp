#pragma once

#include <cstddef>

// Every absolute device path built into the adapter goes through here, so that a sandbox can
// stand in for the device: with DEVICE_ROOT set, the path is placed under it. False (and an
// empty `out`) when the result does not fit `cap` bytes.
bool eips_devicePath(const char* path, char* out, std::size_t cap);
