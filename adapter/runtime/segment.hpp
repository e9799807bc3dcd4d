#pragma once

// The one reader of CIP path segments. Every walker of a path (the message router, the
// Connection Manager's connection paths, the tag resolver) reads its segments here, so that a
// value written as an 8-bit or a 16-bit logical segment means the same everywhere.

#include <cstdint>

#include "runtime/protocol_codes.hpp"

struct CipRequest;

enum class SegmentKind : std::uint8_t {
  Class,
  Instance,
  Attribute,
  ConnectionPoint,
  Element,
  Port,
  ElectronicKey,
  Network,
  SimpleData,
  Symbolic,
  Unknown,
};

struct Segment {
  SegmentKind kind;
  std::uint8_t type;    // the segment type byte as sent
  std::uint16_t value;  // logical value; port: link address; key: format; data: word count;
                        // symbolic: name length
  std::uint16_t words;  // size of the whole segment in 16-bit words
  std::uint16_t first;  // index of its first word
};

// A path as a run of little-endian words: either wire bytes or words already in host order.
class PathWords {
public:
  static PathWords ofWire(const std::uint8_t* bytes, std::uint16_t words);
  static PathWords ofHost(const std::uint16_t* words, std::uint16_t count);
  static PathWords of(const CipRequest* req);

  std::uint16_t count() const { return count_; }
  std::uint16_t word(std::uint16_t index) const;

private:
  const std::uint8_t* bytes_ = nullptr;
  const std::uint16_t* words_ = nullptr;
  std::uint16_t count_ = 0;
};

// Reads the segment that starts at word `at` (< path.count()). Returns false when the segment
// runs past the end of the path; `out` still tells its kind and where it starts. An unknown
// type byte reads as one word of kind Unknown.
bool eips_readSegment(const PathWords& path, std::uint16_t at, Segment* out);

// eips_readSegment, with an electronic key checked against the Identity: 0 when the segment is
// whole and, for a key, a format-4 key that matches; else the extended status: the key's
// mismatch (0x0114-0x0116), 0x0315 for a key of another format or any segment cut short. The
// one key check of every path walker.
std::uint16_t eips_readCheckedSegment(const PathWords& path, std::uint16_t at, Segment* out);
