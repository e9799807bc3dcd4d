#pragma once

#include <cstddef>
#include <cstdint>

// Drives the connection manager's requests and the class 3 connected path from `data`.
void fuzzConnectionManager(const std::uint8_t* data, std::size_t size);
