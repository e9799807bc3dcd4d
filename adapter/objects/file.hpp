#pragma once

// The File object (class 0x37): serves the built-in EDS and icon, read-only, to configuration
// tools through Initiate_Upload and Upload_Transfer.

#include <cstdint>

#include "runtime/io_config.hpp"
#include "runtime/object_list.hpp"

// A file image and the identity it belongs to.
struct FileImage {
  const std::uint8_t* data;
  std::uint32_t size;
  std::uint16_t productCode;   // the image is served only to this product code ...
  std::uint8_t majorRevision;  // ... and major revision
  std::uint8_t fileRevisionMajor;
  std::uint8_t fileRevisionMinor;
};

// What the build embeds (adapter/objects/eds/make_image.py): the icon's gzip member as served,
// and the fixed EDS text (CR LF lines, identity filled in) before and after the sections that
// start-up writes from the I/O configuration.
struct BuiltInFiles {
  const std::uint8_t* iconMember;
  std::uint32_t iconMemberSize;
  const std::uint8_t* edsHead;
  std::uint32_t edsHeadSize;
  const std::uint8_t* edsTail;
  std::uint32_t edsTailSize;
  const char* edsName;         // the EDS member's file name
  std::uint32_t memberTime;    // gzip time of both members
  std::uint16_t productCode;   // the image is served only to this product code ...
  std::uint8_t majorRevision;  // ... and major revision
  std::uint8_t fileRevisionMajor;
  std::uint8_t fileRevisionMinor;
};
extern const BuiltInFiles eips_builtInFiles;

// Room for the icon member and the EDS member of the largest I/O configuration.
inline constexpr std::uint32_t kFileImageMax = 32768;

inline constexpr std::uint16_t kFileEdsInstance = 0xC8;
inline constexpr std::uint16_t kFileMaxInstances = 3;
inline constexpr std::uint16_t kFileInstanceNameSize = 26;
inline constexpr std::uint16_t kFileNameSize = 14;
// Upload_Transfer packets carry at most this many file bytes.
inline constexpr std::uint8_t kFileTransferMax = 240;

// File states and packet types as served.
inline constexpr std::uint8_t kFileStateLoaded = 2;
inline constexpr std::uint8_t kFileStateUploadInitiated = 3;
inline constexpr std::uint8_t kFileStateUploadInProgress = 5;
inline constexpr std::uint8_t kPacketFirst = 0;
inline constexpr std::uint8_t kPacketMiddle = 1;
inline constexpr std::uint8_t kPacketLast = 2;
inline constexpr std::uint8_t kPacketFirstAndLast = 4;

// One served file: its attributes 1-11 and the transfer state, which is shared by every client
// (a second Initiate_Upload restarts a transfer in progress).
struct FileInstance {
  std::uint8_t state;
  std::uint8_t instanceName[kFileInstanceNameSize];  // STRINGI, as served
  std::uint16_t formatVersion;
  std::uint8_t fileName[kFileNameSize];  // STRINGI, as served
  std::uint8_t fileRevisionMajor;
  std::uint8_t fileRevisionMinor;
  std::uint32_t fileSize;
  std::uint16_t checksum;  // two's complement of the 16-bit sum of the file bytes
  std::uint8_t invocationMethod;
  std::uint8_t saveParameters;
  std::uint8_t accessRule;
  std::uint8_t encodingFormat;
  std::uint16_t instanceNumber;
  std::uint16_t instanceNameLength;
  std::uint16_t fileNameLength;
  std::uint8_t transferSize;
  std::uint8_t packetType;        // of the last packet sent
  std::uint8_t transferNumber;    // of the last packet sent
  std::uint16_t runningChecksum;  // sum of the file bytes sent so far, each counted once
  std::uint32_t fileOffset;       // of the current packet
  std::uint16_t packetLength;     // of the current packet
  const std::uint8_t* data;
};

struct FileClassStore {
  std::uint16_t revision;
  std::uint16_t maxInstance;
  std::uint16_t instanceCount;
  FileInstance* instances[kFileMaxInstances];
};

extern "C" FileClassStore fi_s;
extern "C" FileInstance asEDSInstances;

// Builds the served image from `files` and `config`: the icon member, then the EDS written for
// the configuration in a member of its own. Returns false, with `image` empty, when it does not
// fit kFileImageMax.
bool eips_file_buildImage(const BuiltInFiles& files, const AdapterConfigBlock& config,
                          FileImage* image);
// Start-up, after the I/O configuration was read: builds the image from eips_builtInFiles and
// AdapterConfig, and sets up the class store with the EDS instance when the image belongs to
// the identity in g_IDObj (product code and major revision).
void eips_file_init();
// The image eips_file_init built (empty before).
const FileImage& eips_file_builtImage();
// The same with another image, for tests.
void eips_file_initImage(const FileImage* image);
// Every request to class 0x37, whatever the service and however it arrives.
void eips_file_process(CpfContext* ctx, std::uint16_t instance, std::uint16_t attribute);
void eips_file_classHandler(CpfContext* ctx);

inline constexpr ClassRow kFileClassRows[] = {{kClassFile, eips_file_classHandler}};
inline constexpr CipObject kFileObject{.classRows = kFileClassRows, .init = eips_file_init};
