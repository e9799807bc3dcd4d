#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace api {

// Starts the local HTTP API ("/status", "/logs") on `addr`: "unix:///path" for a Unix stream
// socket (a file already at the path is removed first) or "tcp://host:port". It serves on a
// thread of its own for the life of the process. The result reports a malformed address or
// another scheme; a failure to listen is only logged, by the serving thread. A connection
// whose request does not arrive whole, or whose answer is not taken, within `idleLimit` is
// closed.
inline constexpr std::chrono::seconds kApiIdleLimit{30};
common::Error StartApiService(const std::string& addr,
                              std::chrono::milliseconds idleLimit = kApiIdleLimit);

}  // namespace api
