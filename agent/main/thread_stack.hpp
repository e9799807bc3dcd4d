#pragma once

#include <cstddef>

#include "common/result.hpp"

namespace agent {

// Stack of every thread the agent starts. The default of 8 MiB per thread would let a few
// hundred threads fill the 32-bit gateway's address space. bench/agent_thread_stacks.py
// measures the need: at most 24 KiB for ordinary work including the TLS handshake, 108 KiB
// for the deepest path (a request nested msg::kMaxNesting levels, read, copied, printed and
// answered) on x86_64, where frames are larger than on 32-bit ARM. Sanitizer builds grow
// every frame (404 KiB for that path with AddressSanitizer), so they get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackSize = std::size_t{1024} * 1024;
#else
inline constexpr std::size_t kThreadStackSize = std::size_t{256} * 1024;
#endif

// Makes `size` the stack of every thread started from now on (std::thread takes the process
// default). Run first thing in main, before any thread exists.
common::Error SetThreadStackSize(std::size_t size = kThreadStackSize);

}  // namespace agent
