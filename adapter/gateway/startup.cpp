// The start-up step that fills the tag registry with the gateway's tags.

#include "gateway/gateway_tags.hpp"
#include "runtime/fatal.hpp"
#include "runtime/hooks.hpp"
#include "tags/registry.hpp"

void eips_tags_init() {
  TagRegistry_Reset();
  if (!gw_createTags()) {
    eips_fatal("gw_createTags", 1);
  }
}
