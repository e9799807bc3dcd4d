/*
 * Splits a CIP path into segments, reading it from wire bytes or from host-order words. PathWords
 * hides which source is in use; eips_readSegment classifies the segment at a word index, and
 * eips_readCheckedSegment adds the electronic key check. Lengths count 16-bit words, header
 * included, so out->words is the step to the next segment. PathWords keeps only a pointer, so the
 * buffer must outlive it.
 */
#include "runtime/segment.hpp"

#include "runtime/hooks.hpp"
#include "runtime/router.hpp"
#include "runtime/wire.hpp"

PathWords PathWords::ofWire(const std::uint8_t* bytes, std::uint16_t words) {
  PathWords p;
  p.bytes_ = bytes;
  p.count_ = words;
  return p;
}

PathWords PathWords::ofHost(const std::uint16_t* words, std::uint16_t count) {
  PathWords p;
  p.words_ = words;
  p.count_ = count;
  return p;
}

PathWords PathWords::of(const CipRequest* req) {
  return ofWire(req->path, req->pathSize);
}

std::uint16_t PathWords::word(std::uint16_t index) const {
  return words_ != nullptr ? words_[index] : wire::getU16Le(bytes_ + 2 * index);
}

namespace {

struct LogicalType {
  std::uint8_t type;
  SegmentKind kind;
  bool wide;
};

constexpr LogicalType kLogical[] = {
    {kSegClass8, SegmentKind::Class, false},
    {kSegClass16, SegmentKind::Class, true},
    {kSegInstance8, SegmentKind::Instance, false},
    {kSegInstance16, SegmentKind::Instance, true},
    {kSegAttribute8, SegmentKind::Attribute, false},
    {kSegAttribute16, SegmentKind::Attribute, true},
    {kSegConnectionPoint8, SegmentKind::ConnectionPoint, false},
    {kSegConnectionPoint16, SegmentKind::ConnectionPoint, true},
    {kSegElement8, SegmentKind::Element, false},
    {kSegElement16, SegmentKind::Element, true},
};

}  // namespace

// The first word is read without a bounds check, so at must be below path.count().
bool eips_readSegment(const PathWords& path, std::uint16_t at, Segment* out) {
  const std::uint16_t word = path.word(at);
  const auto type = static_cast<std::uint8_t>(word);
  const auto value8 = static_cast<std::uint8_t>(word >> 8);
  *out = Segment{SegmentKind::Unknown, type, value8, 1, at};
  for (const LogicalType& l : kLogical) {
    if (l.type == type) {
      out->kind = l.kind;
      if (l.wide) {
        // The second byte is a pad; the value is the next word.
        out->words = 2;
        // A missing value word reads as 0; words stays 2, so the final length check still fails.
        out->value = at + 1 < path.count() ? path.word(static_cast<std::uint16_t>(at + 1)) : 0;
      }
      break;
    }
  }
  switch (type) {
  case kSegPort1: out->kind = SegmentKind::Port; break;
  case kSegNetwork: out->kind = SegmentKind::Network; break;
  case kSegElectronicKey:
    out->kind = SegmentKind::ElectronicKey;
    out->words = 1 + kKeyWords;
    break;
  case kSegSimpleData:
    out->kind = SegmentKind::SimpleData;
    out->words = static_cast<std::uint16_t>(1 + value8);
    break;
  case kSegSymbolic:
  case kSegSymbolicShort:
    out->kind = SegmentKind::Symbolic;
    // Symbol bytes round up to whole words: a value8 of 5 gives 1 + 6 / 2 = 4.
    out->words = static_cast<std::uint16_t>(1 + (value8 + 1) / 2);
    break;
  default: break;
  }
  // On false, *out is still filled in.
  return out->words <= path.count() - at;
}

std::uint16_t eips_readCheckedSegment(const PathWords& path, std::uint16_t at, Segment* out) {
  const bool whole = eips_readSegment(path, at, out);
  // An Unknown segment that fits also returns 0, so callers must check out->kind.
  if (out->kind != SegmentKind::ElectronicKey) {
    return whole ? 0 : kExtPathSegment;
  }
  // Must precede the key reads below, since word() checks no bounds.
  if (out->value != kKeyFormat || !whole) {
    return kExtPathSegment;
  }
  const auto w = [&](int i) { return path.word(static_cast<std::uint16_t>(at + i)); };
  return eips_electronicKeyStatus(w(1), w(2), w(3), w(4));
}
