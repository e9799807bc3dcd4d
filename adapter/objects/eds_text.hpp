#pragma once

// The EDS the File object serves, written at start-up: the built-in fixed sections (file,
// device, classification, object classes) around the sections that describe the I/O as
// configured (RPI parameter, assemblies, connections, port, capacity), and the gzip member that
// carries it. Fixed buffers, no file system, no clock: the same configuration gives the same
// bytes.

#include <cstddef>
#include <cstdint>

#include "runtime/io_config.hpp"

// Room for the whole text with ten connections of 250 words each (17 KiB of it).
inline constexpr std::size_t kEdsTextMax = 24576;

// The fixed text goes around the I/O sections: `head` before them, `tail` after. Returns the
// length written to `out`, or 0 when the text would not fit `capacity` (nothing usable is left).
std::size_t eips_eds_write(const AdapterConfigBlock& config, const std::uint8_t* head,
                           std::size_t headLength, const std::uint8_t* tail, std::size_t tailLength,
                           char* out, std::size_t capacity);

// CRC-32 as gzip uses it (reflected, polynomial 0xEDB88320).
std::uint32_t eips_eds_crc32(const std::uint8_t* data, std::size_t length);

// Bytes of a gzip member that stores `length` bytes uncompressed under a file name.
inline constexpr std::size_t eips_eds_storedMemberSize(std::size_t nameLength, std::size_t length) {
  const std::size_t blocks = length == 0 ? 1 : (length + 65534) / 65535;
  return 10 + nameLength + 1 + 5 * blocks + length + 8;
}

// A gzip member with the file name and time given whose deflate data are stored blocks (any
// gzip reader takes them; no compressor is needed). Returns its size, or 0 when it would not
// fit `capacity`.
std::size_t eips_eds_storedMember(const char* name, std::uint32_t mtime, const std::uint8_t* data,
                                  std::size_t length, std::uint8_t* out, std::size_t capacity);
