#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run naming the broken property; libFuzzer then keeps the input as a crash file.
inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", property);
    std::abort();
  }
}
