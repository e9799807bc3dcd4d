/*
 * Runs a WebSocket client over TLS on an io thread of its own and gives its owner mostly blocking
 * calls. StartDial checks the address and sets up TLS on the caller's thread, then posts a chain
 * of lookup, TCP connect, TLS handshake and upgrade, whose outcome reaches the DialDone callback
 * on the io thread. After that, reads and writes are posted to the same thread while the caller
 * waits on a future, so the stream and its flags need no lock. A read deadline or a close takes
 * effect by shutting down the socket, which makes the pending operations finish with an error.
 */
#include "conn/websocket.hpp"

#include <future>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/x509v3.h>

namespace conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  std::string host;  // for name resolution and certificate checks, no brackets
  std::string port;
  std::string hostAndPort;  // the Host header, as written in the address
  std::string resource;     // path and query
};

common::Result<Target> parseTarget(const std::string& addr) {
  auto u = boost::urls::parse_uri(addr);
  if (!u) {
    return common::Error("malformed address " + addr + ": " + u.error().message());
  }
  if (u->scheme() != "wss") {
    return common::Error("unsupported scheme \"" + std::string(u->scheme()) + "\" in " + addr);
  }
  Target t;
  t.host = u->host_address();
  if (t.host.empty()) {
    return common::Error("no host in " + addr);
  }
  t.port = u->has_port() ? std::string(u->port()) : "443";
  t.hostAndPort = u->encoded_host_and_port();
  // The encoded form is kept because it goes into the request line as it is, where a decoded space
  // would break the line.
  t.resource = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) {
    t.resource += "?" + std::string(u->encoded_query());
  }
  return t;
}

std::string errorText(const error_code& ec) {
  // The same words whichever step ran out of time.
  if (ec == beast::error::timeout) {
    return "i/o timeout";
  }
  return ec.message();
}

}  // namespace

// Once dial has posted its first step, the stream, the resolver, the timer and both flags belong
// to the io thread. Any new method that touches them has to go through onIo or post.
class WebSocket::Impl {
public:
  // The thread starts in the body, when every member it uses exists. The work guard keeps run()
  // from returning while no operation is pending, as before the dial or between two reads.
  explicit Impl(SSL_CTX* tls)
      : tls_(upRef(tls)), ws_(ioc_, tls_), deadlineTimer_(ioc_), work_(ioc_.get_executor()) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Close needs a running io thread, so it comes before the stop. Handlers still queued at the
  // stop may be dropped uncalled, a DialDone among them. The join means the last owner must not
  // let go on the io thread itself.
  ~Impl() {
    Close();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Runs `start` on the io thread and waits for the result it hands to its callback.
  template <typename R, typename Start>
  R onIo(Start start) {
    // The posted lambda may refer to this stack frame because the frame stays until the result
    // arrives. Called from the io thread, this would wait for a handler that only the same thread
    // could run, so DialDone and the control handlers must not use methods built on it.
    std::promise<R> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] { start([&done](R r) { done.set_value(std::move(r)); }); });
    return result.get();
  }

  // An error returned here means that nothing was posted and `done` will not be called. An empty
  // error means the dial is under way and its outcome comes through `done`. Working on ws_ from
  // the caller's thread is possible only because no operation runs on it yet.
  common::Error dial(const DialSettings& s, DialDone done) {
    auto target = parseTarget(s.addr);
    if (!target) {
      return target.error();
    }
    target_ = *target;
    if (auto err = prepareTls()) {
      return err;
    }
    // Zero lifts Beast's own default limit; setReadLimit sets the real one later.
    ws_.read_message_max(0);
    ws_.write_buffer_bytes(s.bufferSize);
    ws_.auto_fragment(false);
    // No headers beyond the handshake's own.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    // Called on the caller's thread before the lookup. A colon in the host marks an IPv6 literal,
    // which gets its brackets back: "::1" and "443" give "[::1]:443".
    if (s.onDial) {
      s.onDial(target_.host.find(':') != std::string::npos
                   ? "[" + target_.host + "]:" + target_.port
                   : target_.host + ":" + target_.port);
    }
    handshakeTimeout_ = s.handshakeTimeout;
    asio::post(ioc_, [this, done = std::move(done)] { resolve(done); });
    return {};
  }

  const std::string& response() const { return response_; }

  // Beast calls the control callback from within a read, so pings and pongs are noticed only while
  // a read is pending. The handlers run on the io thread and hold up all other traffic until they
  // return.
  void setControlHandlers(ControlHandler onPing, ControlHandler onPong) {
    onIo<bool>([&](auto done) {
      ws_.control_callback([this, onPing = std::move(onPing), onPong = std::move(onPong)](
                               websocket::frame_type kind, beast::string_view payload) {
        const std::string_view p(payload.data(), payload.size());
        if (kind == websocket::frame_type::ping && onPing) {
          onPing(p);
        } else if (kind == websocket::frame_type::pong && onPong) {
          onPong(p);
        }
      });
      done(true);
    });
  }

  void setReadLimit(std::size_t bytes) {
    onIo<bool>([&](auto done) {
      ws_.read_message_max(bytes);
      done(true);
    });
  }

  void setReadDeadline(SteadyTime deadline) {
    // A control handler may move the deadline from the io thread, so this method never waits:
    // there it arms the timer directly, elsewhere it posts and returns before the timer is set.
    if (ioc_.get_executor().running_in_this_thread()) {
      armDeadline(deadline);
    } else {
      asio::post(ioc_, [this, deadline] { armDeadline(deadline); });
    }
  }

  // Waits for one whole message. The stream allows a single read at a time, so calls must not
  // overlap.
  common::Result<std::string> read() {
    return onIo<common::Result<std::string>>([this](auto done) {
      // The expired state is never reset: after a missed deadline every further read fails at
      // once, even if a later deadline was set.
      if (timedOut_) {
        done(common::Error("i/o timeout"));
        return;
      }
      ws_.async_read(readBuffer_, [this, done](const error_code& ec, std::size_t) {
        // The shutdown on expiry surfaces as an end of stream or a similar error, so the flag is
        // looked at first to report the real cause. A message that completes after the expiry is
        // discarded too.
        if (timedOut_) {
          done(common::Error("i/o timeout"));
        } else if (ec) {
          done(common::Error(errorText(ec)));
        } else {
          std::string text = beast::buffers_to_string(readBuffer_.data());
          // Beast appends to the buffer, so without this the next message would begin with the
          // text of this one.
          readBuffer_.clear();
          done(std::move(text));
        }
      });
    });
  }

  // `text` is not copied; it stays valid because the caller waits for the write to end. Beast
  // allows one message write at a time, though a ping or a read may run beside it.
  common::Error writeText(std::string_view text) {
    return onIo<common::Error>([&](auto done) {
      ws_.text(true);
      ws_.async_write(asio::buffer(text.data(), text.size()),
                      [done](const error_code& ec, std::size_t) {
                        done(ec ? common::Error(errorText(ec)) : common::Error());
                      });
    });
  }

  common::Error writePing() {
    return onIo<common::Error>([&](auto done) {
      ws_.async_ping({}, [done](const error_code& ec) {
        done(ec ? common::Error(errorText(ec)) : common::Error());
      });
    });
  }

  // Does not wait and reports nothing: the close frame, which carries no code, is a courtesy to
  // the peer. The flag is tested inside the handler, since a Close may run before it.
  void writeClose() {
    asio::post(ioc_, [this] {
      if (!closed_) {
        ws_.async_close(websocket::close_code::none, [](const error_code&) {});
      }
    });
  }

  // Returns once the socket is closed, and a second call changes nothing. A thread blocked in a
  // read or write is released with an error.
  void Close() {
    onIo<bool>([this](auto done) {
      closeOnIo();
      done(true);
    });
  }

private:
  // The asio context adopts the pointer and frees it in its destructor; the extra reference leaves
  // the caller's own intact.
  static SSL_CTX* upRef(SSL_CTX* ctx) {
    SSL_CTX_up_ref(ctx);
    return ctx;
  }

  // The server is checked against the host of the address: names by DNS name (and sent as
  // SNI), IP literals by IP address.
  common::Error prepareTls() {
    SSL* ssl = ws_.next_layer().native_handle();
    error_code ec;
    (void)asio::ip::make_address(target_.host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str()) != 1) {
        return common::Error("tls: cannot check address " + target_.host);
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(ssl, target_.host.c_str()) != 1 ||
        SSL_set1_host(ssl, target_.host.c_str()) != 1) {
      return common::Error("tls: cannot check host name " + target_.host);
    }
    return {};
  }

  // Each step copies `done` into its handler, because the reference passed in does not outlive the
  // call. The resolver is a member so that closeOnIo can cancel a lookup.
  void resolve(const DialDone& done) {
    resolver_.emplace(ioc_);
    resolver_->async_resolve(
        target_.host, target_.port,
        [this, done](const error_code& ec, const tcp::resolver::results_type& results) {
          // Without the test for a close, async_connect would open the socket again after
          // closeOnIo had closed it.
          if (ec || closed_) {  // a close may come after the lookup has finished
            done(common::Error("dial tcp " + target_.hostAndPort + ": lookup " + target_.host +
                               ": " + (ec ? errorText(ec) : "closed")));
            return;
          }
          // The limit starts anew at each step from here on: with 30 seconds, connect, TLS
          // handshake and upgrade may together take up to 90.
          beast::get_lowest_layer(ws_).expires_after(handshakeTimeout_);
          beast::get_lowest_layer(ws_).async_connect(
              results, [this, done](const error_code& ec2, const tcp::endpoint&) {
                if (ec2) {
                  done(common::Error("dial tcp " + target_.host + ":" + target_.port + ": " +
                                     errorText(ec2)));
                  return;
                }
                tlsHandshake(done);
              });
        });
  }

  void tlsHandshake(const DialDone& done) {
    beast::get_lowest_layer(ws_).expires_after(handshakeTimeout_);
    ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this,
                                                                      done](const error_code& ec) {
      if (ec) {
        // Why the certificate was refused is what an operator needs to see.
        std::string text = "tls: " + errorText(ec);
        const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
        if (verify != X509_V_OK) {
          text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        }
        done(common::Error(text));
        return;
      }
      // From here the WebSocket layer keeps time itself (Beast advises against both).
      beast::get_lowest_layer(ws_).expires_never();
      // The first value limits the upgrade and later the closing handshake. There is no idle limit
      // and no automatic ping, so a silent peer is noticed only through setReadDeadline.
      ws_.set_option(websocket::stream_base::timeout{handshakeTimeout_,
                                                     websocket::stream_base::none(), false});
      ws_.async_handshake(response_msg_, target_.hostAndPort, target_.resource,
                          [this, done](const error_code& ec2) {
                            std::ostringstream os;
                            // The status line and headers are stored before `done` runs, also for
                            // a refused upgrade, so response() can be read from the moment `done`
                            // is called and not earlier.
                            os << response_msg_.base();
                            response_ = os.str();
                            if (ec2) {
                              done(common::Error("websocket: bad handshake: " + errorText(ec2)));
                              return;
                            }
                            done(common::Error());
                          });
    });
  }

  void armDeadline(SteadyTime deadline) {
    if (closed_) {
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns,
    // so only the latest deadline counts.
    deadlineTimer_.expires_at(deadline);
    deadlineTimer_.async_wait([this](const error_code& ec) {
      if (ec || closed_) {
        return;  // moved or closed
      }
      // Ending the receive direction fails the pending read and leaves writes working, so
      // the connection is wound down in order by its owner.
      timedOut_ = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }

  void closeOnIo() {
    if (closed_) {
      return;
    }
    // Set first, so that handlers which run after this one find the connection closed and start
    // nothing new.
    closed_ = true;
    deadlineTimer_.cancel();
    if (resolver_) {
      resolver_->cancel();
    }
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();  // the socket, and the handshake timer with it
  }

  // Declared first and thus destroyed last, since the stream, resolver, timer and work guard all
  // refer to it.
  asio::io_context ioc_;
  asio::ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  std::optional<tcp::resolver> resolver_;
  asio::steady_timer deadlineTimer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  Target target_;
  std::chrono::milliseconds handshakeTimeout_{30'000};
  // A member because the upgrade fills it in after tlsHandshake has returned.
  websocket::response_type response_msg_;
  std::string response_;
  beast::flat_buffer readBuffer_;
  // io thread only
  bool timedOut_ = false;
  bool closed_ = false;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

common::Result<std::shared_ptr<WebSocket>> WebSocket::StartDial(const DialSettings& settings,
                                                                DialDone done) {
  // Tested here because upRef would pass the null pointer on to OpenSSL.
  if (settings.tls == nullptr) {
    return common::Error("no TLS settings");
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(settings.tls);
  } catch (const std::system_error& e) {  // no thread to be had: a failed attempt, not the end
    return common::Error(std::string("cannot start the connection's io thread: ") + e.what());
  }
  // The socket exists before the dial starts, so that Close can always abort it.
  std::shared_ptr<WebSocket> ws(new WebSocket(std::move(impl)));
  // On failure the only reference goes away on return, which closes the socket and joins the io
  // thread.
  if (auto err = ws->impl_->dial(settings, std::move(done))) {
    return err;
  }
  // The dial may have ended by now, so `done` can run before the caller holds this pointer.
  return ws;
}

const std::string& WebSocket::Response() const {
  return impl_->response();
}
void WebSocket::SetControlHandlers(ControlHandler onPing, ControlHandler onPong) {
  impl_->setControlHandlers(std::move(onPing), std::move(onPong));
}
void WebSocket::SetReadLimit(std::size_t bytes) {
  impl_->setReadLimit(bytes);
}
void WebSocket::SetReadDeadline(SteadyTime deadline) {
  impl_->setReadDeadline(deadline);
}
common::Result<std::string> WebSocket::ReadMessage() {
  return impl_->read();
}
common::Error WebSocket::WriteText(std::string_view text) {
  return impl_->writeText(text);
}
common::Error WebSocket::WritePing() {
  return impl_->writePing();
}
void WebSocket::WriteClose() {
  impl_->writeClose();
}
void WebSocket::Close() {
  impl_->Close();
}

}  // namespace conn
