#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "common/result.hpp"

namespace conn {

using SteadyTime = std::chrono::steady_clock::time_point;

// What one dial needs.
struct DialSettings {
  std::string addr;  // "wss://host[:port]/path"
  SSL_CTX* tls{};    // client settings; shared, not taken over
  std::size_t bufferSize = 4096;
  // Limit of each step: TCP connect, TLS handshake, WebSocket upgrade. A peer (or a middlebox)
  // that accepts and then stays silent would otherwise hold the attempt for ever.
  std::chrono::milliseconds handshakeTimeout{30'000};
  // Called with "host:port" just before the TCP connection is made.
  std::function<void(const std::string&)> onDial;
};

// One WebSocket over TLS. Every operation on the stream runs on the connection's own io
// thread (an SSL stream is not thread-safe); the blocking calls below hand their work to it
// and wait. One reader and one writer may call at the same time, from different threads;
// the stream answers pings by itself.
class WebSocket {
public:
  using ControlHandler = std::function<void(std::string_view payload)>;

  // Reports how a dial ended, on the io thread: no error means the socket is open.
  using DialDone = std::function<void(common::Error)>;

  // Starts connecting, with the TLS and WebSocket handshakes, and gives the socket at once, so
  // that the caller can abort the dial with Close (done then reports the abort). `done` is
  // called exactly once, unless an error is returned here (bad address, no io thread).
  // The error names the step that failed.
  static common::Result<std::shared_ptr<WebSocket>> StartDial(const DialSettings& settings,
                                                              DialDone done);

  // Closes the connection and stops the io thread.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The handshake response: status line and headers.
  const std::string& Response() const;

  // Handlers for ping and pong frames from the peer; they run on the io thread while a read
  // is in progress, so they may move the read deadline. Set them before the first read.
  void SetControlHandlers(ControlHandler onPing, ControlHandler onPong);
  // A longer message fails the read.
  void SetReadLimit(std::size_t bytes);
  // A read still waiting at `deadline` fails with "i/o timeout", and so does every later
  // read. Callable from any thread, including the control handlers.
  void SetReadDeadline(SteadyTime deadline);

  // The next text or binary message, whole.
  common::Result<std::string> ReadMessage();
  common::Error WriteText(std::string_view text);
  common::Error WritePing();
  // Sends a close frame with an empty payload without waiting for the peer's answer.
  void WriteClose();
  // Closes the TCP connection (no close frame); pending and later operations fail.
  void Close();

private:
  class Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace conn
