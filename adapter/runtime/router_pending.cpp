// Answers for the parts of the adapter that the router reaches but that are built separately.
// Each owner replaces the definition here with the real one (and deletes it from this file).

#include "runtime/router.hpp"

// File object: without it class 0x37 is an unknown destination, like any class without a row.
void eips_file_process(CpfContext* ctx, std::uint16_t /*instance*/, std::uint8_t /*attribute*/) {
  eips_setError(ctx, kCipPathUnknown, 0, 0);
}
