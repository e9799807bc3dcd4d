#pragma once

// The I/O configuration: how many class 0/1 connections the adapter offers and the sizes of
// their assemblies. The daemon only reads it, once at start-up, from a text file under the
// device root that an integrator edits (see docs/adapter.md).

#include <cstddef>
#include <cstdint>

inline constexpr int kIoConnections = 10;
// Each assembly has a 500-byte data area.
inline constexpr std::uint32_t kAssemblyMaxWords = 250;

struct AdapterConfigConnection {
  std::uint32_t inputAddress;   // not used by the runtime
  std::uint32_t inputSize;      // words produced (T->O)
  std::uint32_t outputAddress;  // not used by the runtime
  std::uint32_t outputSize;     // words consumed (O->T)
};

struct AdapterConfigBlock {
  std::uint32_t reserved0;
  std::uint32_t firstFile;  // not used by the runtime
  std::uint32_t fileSize;   // not used by the runtime
  std::uint32_t reserved3;
  std::uint32_t connectionCount;
  AdapterConfigConnection connections[kIoConnections];
  std::uint32_t configError;  // not used by the runtime
};

extern "C" AdapterConfigBlock AdapterConfig;

inline constexpr const char* kIoConfigFile = "/velm/etc/zrm20eip-io.conf";

// Why a configuration text was refused: the 1-based line (0 for the file as a whole) and
// what is wrong with it.
struct IoConfigError {
  std::uint32_t line;
  char what[96];
};

// Parses the text of a configuration file into `out`. On failure `out` is all zero and `err`
// says where and why: a half-read configuration never enables I/O.
bool eips_ioConfig_parse(const char* text, std::size_t length, AdapterConfigBlock* out,
                         IoConfigError* err);

// Start-up: reads the file (through the device root) into AdapterConfig. A missing file gives
// the all-zero configuration; a file that cannot be used is reported on standard error and in
// the log, and leaves the configuration all zero (I/O disabled).
void eips_ioConfig_load();
