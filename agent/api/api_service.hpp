#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace api {

// A connection whose request does not arrive whole, or whose answer is not taken, within this
// time is closed, so that quiet clients give their slot back.
inline constexpr std::chrono::seconds kApiIdleLimit{30};
// Connections served at once. The API shares the process's descriptors with the cloud side
// (its connection, remote commands, statistics); the cap keeps the API's share far below the
// usual limit of 1024. A connection beyond it is accepted and closed at once.
inline constexpr std::size_t kApiMaxConnections = 64;

// The local HTTP API, served on a thread of its own ("api") until Stop or destruction.
class ApiService {
public:
  virtual ~ApiService() = default;
  // Ends the serving (open connections are dropped) and joins the thread.
  virtual void Stop() = 0;
};

// Starts the local HTTP API ("/status", "/logs") on `addr`: "unix:///path" for a Unix stream
// socket (a file already at the path is removed first) or "tcp://host:port". The result
// reports a malformed address, another scheme or a thread that cannot be started; a failure
// to listen is only logged, by the serving thread.
common::Result<std::unique_ptr<ApiService>> StartApiService(
    const std::string& addr, std::chrono::milliseconds idleLimit = kApiIdleLimit,
    std::size_t maxConnections = kApiMaxConnections);

}  // namespace api
