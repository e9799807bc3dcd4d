#include "conn/connection.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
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
#include <unistd.h>

#include "common/result.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"
#include "logging/rate_limit.hpp"
#include "msg/wire.hpp"

namespace conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using logging::limitPeriodicLog;
using logging::LogType;

namespace {

// Records sent from the connection's own thread (answers it gives at once) never wait, but
// are not kept without end either.
constexpr std::size_t kOwnRecordsLimit = 16 * kOutboxLimit;

// Abandoned lookups still hold their thread until the resolver gives up; beyond this many the
// next attempt waits for one of them to end instead of starting another.
constexpr std::size_t kMaxPrepThreads = 4;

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

// What the debug log says about an outgoing record: enough to follow the exchange, without
// the payload, which can carry configuration secrets.
std::string describe(const msg::Record& record) {
  if (const auto* c = std::get_if<msg::ClientConnect>(&record)) {
    return "{" + c->Class + " " + c->ClientId + "}";
  }
  const auto& m = std::get<msg::Message>(record);
  return "{" + std::string(msg::String(m.Type)) + " " + m.RequestId + " " +
         std::string(msg::String(m.State)) + (m.Partial ? " partial" : "") + "}";
}

// One seed per connection, so that devices started together draw different pauses.
RetryRandom::result_type retrySeed() {
  try {
    return std::random_device{}();
  } catch (const std::exception&) {
    // No entropy source: the clock and the process id still differ between devices.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<RetryRandom::result_type>(now) ^
           static_cast<RetryRandom::result_type>(::getpid());
  }
}

SSL_CTX* upRef(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return ctx;
}

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One dialled socket, from the TCP connect to its close.
struct Link {
  Link(asio::io_context& ioc, asio::ssl::context& tls)
      : ws(ioc, tls), readTimer(ioc), pingTimer(ioc) {}

  Stream ws;
  beast::flat_buffer readBuffer;
  asio::steady_timer readTimer;
  asio::steady_timer pingTimer;
  websocket::response_type response;
  bool writing = false;
  bool pingDue = false;
  bool closed = false;
  std::string frame;                    // the frame being written
  std::optional<msg::Record> inFlight;  // its record, queued again if the write fails

  void close() {
    if (closed) {
      return;
    }
    closed = true;
    readTimer.cancel();
    pingTimer.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();  // the socket, and the handshake timer with it
  }
};

// What the thread that prepares a dial hands back.
struct Prepared {
  common::Error err;
  tcp::resolver::results_type endpoints;
};

}  // namespace

struct Conn::Impl {
  Impl(Conn& owner, std::string address, SSL_CTX* ctx, const Options& opts)
      : conn(owner),
        options(opts),
        addr(std::move(address)),
        tls(upRef(ctx)),
        work(ioc.get_executor()),
        stepTimer(ioc),
        random(retrySeed()) {
    auto parsed = parseTarget(addr);
    if (parsed) {
      target = *parsed;
    } else {
      targetErr = parsed.error();
    }
  }

  Conn& conn;
  const Options& options;
  const std::string addr;
  Target target;
  common::Error targetErr;
  asio::io_context ioc;
  asio::ssl::context tls;
  asio::executor_work_guard<asio::io_context::executor_type> work;

  // Shared with other threads, under mu.
  std::mutex mu;
  std::condition_variable changed;  // room in the outbox, Start's end
  std::deque<msg::Record> outbox;
  std::optional<msg::Record> urgent;
  bool kickPosted = false;
  bool stopping = false;
  bool running = false;  // Start is running the io_context
  bool isEstablished = false;

  // The connection's thread only, from here on.
  RegisterFn registerFn;
  MessageFn onMessage;
  enum class Phase { Off, Preparing, Dialling, Connected, Waiting };
  Phase phase = Phase::Off;
  bool enabled = false;
  // The attempt under way; the results of earlier ones are dropped.
  std::uint64_t attempt = 0;
  std::shared_ptr<Link> link;
  // The limit of the dial's preparation, then the pause before the next attempt.
  asio::steady_timer stepTimer;
  // Draws the random part of each pause.
  RetryRandom random;
  struct PrepThread {
    std::uint64_t serial;
    std::thread thread;
  };
  std::list<PrepThread> preps;
  std::uint64_t prepSerial = 0;
  // An attempt waiting for a preparation thread to become free, with its clock check flag.
  std::optional<bool> prepWanted;

  // ---- commands ----

  void command(const std::string& c) {
    logging::Debug("Connect info is :", c);
    if (c == CreateCloudConnection) {
      enabled = true;
      if (phase != Phase::Off) {
        return;  // connected or dialling already: a second connection would run beside it
      }
      logging::Info("Initiating the webSocket connection");
      startProcedure();
    } else if (c == DisconnectCloudConnection) {
      enabled = false;
      switch (phase) {
      case Phase::Connected:
        logging::Info("Disconnected Write Pump");
        logging::Notice("Disconnecting the WebSocket connection");
        dropLink();
        break;
      case Phase::Preparing:
      case Phase::Dialling:
      case Phase::Waiting:
        abandonAttempt();
        logging::Notice("Cloud connection switched off; no further attempts");
        break;
      case Phase::Off: break;
      }
      phase = Phase::Off;
      conn.ConnectionState({"disconnected"});
    }
  }

  // ---- the connection procedure ----

  // The clock check first, then attempts every retryDelay until one is established.
  void startProcedure() { startAttempt(true); }

  void startAttempt(bool clockCheck) {
    ++attempt;
    phase = Phase::Preparing;
    // The clock check's commands have limits of their own; the lookup has none, so the step
    // as a whole has one.
    std::chrono::milliseconds limit = options.handshakeTimeout;
    if (clockCheck) {
      limit += 2 * options.clock.timeLimit;
    }
    stepTimer.expires_after(limit);
    stepTimer.async_wait([this, a = attempt](const error_code& ec) {
      if (ec || a != attempt || phase != Phase::Preparing) {
        return;
      }
      attemptFailed(common::Error("dial tcp " + target.hostAndPort + ": lookup " + target.host +
                                  ": i/o timeout"));
    });
    if (targetErr) {
      attemptFailed(targetErr);
      return;
    }
    limitPeriodicLog(LogType::FormattedNotice, "Intiating connection to %s",
                     target.host.find(':') != std::string::npos
                         ? "[" + target.host + "]:" + target.port
                         : target.host + ":" + target.port);
    startPrep(clockCheck);
  }

  void startPrep(bool clockCheck) {
    if (preps.size() >= kMaxPrepThreads) {
      prepWanted = clockCheck;
      return;
    }
    const std::uint64_t serial = ++prepSerial;
    auto started = common::StartThread(
        "dial-prep", [this, serial, a = attempt, clockCheck, t = target, clock = options.clock] {
          prepare(serial, a, clockCheck, t, clock);
        });
    if (!started) {
      attemptFailed(started.error());
      return;
    }
    preps.push_back({serial, std::move(*started)});
  }

  // On the preparation thread: everything here may wait (a clock that must be set, a
  // resolver that does not answer), so none of it runs on the connection's thread.
  void prepare(std::uint64_t serial, std::uint64_t a, bool clockCheck, const Target& t,
               const ClockCheck& clock) {
    if (clockCheck) {
      updateDate(clock);
      logging::Info("Creating Connection");
    }
    Prepared p;
    asio::io_context local;  // a lookup that blocks: no resolver thread of Asio's
    tcp::resolver resolver(local);
    error_code ec;
    p.endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) {
      p.err =
          common::Error("dial tcp " + t.hostAndPort + ": lookup " + t.host + ": " + errorText(ec));
    }
    asio::post(
        ioc, [this, serial, a, p = std::move(p)]() mutable { prepared(serial, a, std::move(p)); });
  }

  // A preparation thread has posted its result and is ending: joined, and its place given to
  // an attempt that waits for one.
  void prepEnded(std::uint64_t serial) {
    for (auto it = preps.begin(); it != preps.end(); ++it) {
      if (it->serial == serial) {
        it->thread.join();
        preps.erase(it);
        break;
      }
    }
    if (prepWanted && phase == Phase::Preparing) {
      const bool clockCheck = *prepWanted;
      prepWanted.reset();
      startPrep(clockCheck);
    }
  }

  void prepared(std::uint64_t serial, std::uint64_t a, Prepared p) {
    prepEnded(serial);
    if (a != attempt || phase != Phase::Preparing) {
      return;  // abandoned meanwhile
    }
    if (p.err) {
      attemptFailed(p.err);
      return;
    }
    dial(std::move(p));
  }

  void dial(Prepared p) {
    phase = Phase::Dialling;
    stepTimer.cancel();
    link = std::make_shared<Link>(ioc, tls);
    if (auto err = prepareTls(*link)) {
      attemptFailed(err);
      return;
    }
    auto& ws = link->ws;
    ws.read_message_max(options.readLimit);
    ws.write_buffer_bytes(options.readLimit);
    ws.auto_fragment(false);
    // No headers beyond the handshake's own.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    beast::get_lowest_layer(ws).expires_after(options.handshakeTimeout);
    beast::get_lowest_layer(ws).async_connect(
        p.endpoints, [this, l = link](const error_code& ec, const tcp::endpoint&) {
          if (l != link) {
            return;
          }
          if (ec) {
            attemptFailed(common::Error("dial tcp " + target.host + ":" + target.port + ": " +
                                        errorText(ec)));
            return;
          }
          tlsHandshake(l);
        });
  }

  // The server is checked against the host of the address: names by DNS name (and sent as
  // SNI), IP literals by IP address.
  common::Error prepareTls(Link& l) {
    SSL* ssl = l.ws.next_layer().native_handle();
    error_code ec;
    (void)asio::ip::make_address(target.host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) != 1) {
        return common::Error("tls: cannot check address " + target.host);
      }
      return {};
    }
    if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 ||
        SSL_set1_host(ssl, target.host.c_str()) != 1) {
      return common::Error("tls: cannot check host name " + target.host);
    }
    return {};
  }

  void tlsHandshake(const std::shared_ptr<Link>& l) {
    beast::get_lowest_layer(l->ws).expires_after(options.handshakeTimeout);
    l->ws.next_layer().async_handshake(
        asio::ssl::stream_base::client, [this, l](const error_code& ec) {
          if (l != link) {
            return;
          }
          if (ec) {
            // Why the certificate was refused is what an operator needs to see.
            std::string text = "tls: " + errorText(ec);
            const long verify = SSL_get_verify_result(l->ws.next_layer().native_handle());
            if (verify != X509_V_OK) {
              text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            }
            attemptFailed(common::Error(text));
            return;
          }
          // From here the WebSocket layer keeps time itself (Beast advises against both).
          beast::get_lowest_layer(l->ws).expires_never();
          l->ws.set_option(websocket::stream_base::timeout{options.handshakeTimeout,
                                                           websocket::stream_base::none(), false});
          l->ws.async_handshake(
              l->response, target.hostAndPort, target.resource, [this, l](const error_code& ec2) {
                if (l != link) {
                  return;
                }
                if (ec2) {
                  attemptFailed(common::Error("websocket: bad handshake: " + errorText(ec2)));
                  return;
                }
                upgraded(l);
              });
        });
  }

  void upgraded(const std::shared_ptr<Link>& l) {
    logging::Notice("Connection Response recevied Successfully");
    std::ostringstream os;
    os << l->response.base();
    logging::Debug("Connection response: ", os.str());
    // The stream answers a ping with a pong of the same payload by itself; the handler keeps
    // the link counted as alive. A raw pointer: the handler lives inside the link.
    l->ws.control_callback(
        [this, raw = l.get()](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::ping) {
            logging::Debugf("Received Ping message: %s- Sending Pong",
                            std::string_view(payload.data(), payload.size()));
          } else if (kind == websocket::frame_type::pong) {
            logging::Debug("Handling Pong response from gateway");
          } else {
            return;
          }
          armReadDeadline(*raw);
        });
    {
      // A notice meant for an earlier connection is not for this one.
      std::lock_guard lock(mu);
      urgent.reset();
    }
    if (!registerFn) {
      logging::Error("NIL callBackRegistered failed to send register to cloud");
      established(l);
      return;
    }
    buildRegistration();
  }

  // The registration is built fresh for this connection, and only once the link is up, since
  // gathering the system information runs programs: an outage must not run them at every
  // attempt. They run on a preparation thread, with the dial's step limit.
  void buildRegistration() {
    if (preps.size() >= kMaxPrepThreads) {
      attemptFailed(common::Error("registration: no thread free to build it"));
      return;
    }
    stepTimer.expires_after(options.handshakeTimeout);
    stepTimer.async_wait([this, a = attempt](const error_code& ec) {
      if (ec || a != attempt || phase != Phase::Dialling) {
        return;
      }
      attemptFailed(common::Error("registration: i/o timeout"));
    });
    const std::uint64_t serial = ++prepSerial;
    auto started = common::StartThread("dial-prep", [this, serial, a = attempt, reg = registerFn] {
      msg::Record record = reg();
      asio::post(ioc, [this, serial, a, record = std::move(record)]() mutable {
        registrationBuilt(serial, a, std::move(record));
      });
    });
    if (!started) {
      attemptFailed(started.error());
      return;
    }
    preps.push_back({serial, std::move(*started)});
  }

  void registrationBuilt(std::uint64_t serial, std::uint64_t a, msg::Record registration) {
    prepEnded(serial);
    if (a != attempt || phase != Phase::Dialling || !link) {
      return;  // abandoned or failed meanwhile
    }
    stepTimer.cancel();
    const std::shared_ptr<Link> l = link;
    // Written before anything queued, so the registration is the first record on every
    // connection, whatever waited during the outage.
    logging::Debugf("Writing message %v", describe(registration));
    auto frame = msg::WriteFrame(registration);
    if (!frame) {
      attemptFailed(frame.error());
      return;
    }
    l->frame = std::move(*frame);
    l->writing = true;
    l->ws.text(true);
    l->ws.async_write(asio::buffer(l->frame), [this, l](const error_code& ec, std::size_t) {
      l->writing = false;
      if (l != link) {
        return;
      }
      if (ec) {
        logging::Error(errorText(ec));
        attemptFailed(common::Error(errorText(ec)));
        return;
      }
      established(l);
    });
  }

  void established(const std::shared_ptr<Link>& l) {
    phase = Phase::Connected;
    {
      std::lock_guard lock(mu);
      isEstablished = true;
      changed.notify_all();
    }
    armReadDeadline(*l);
    readNext(l);
    schedulePing(l);
    logging::Notice("Successfully Connected to Velmora cloud");
    conn.ConnectionState({"connected"});
    writeNext();
  }

  void attemptFailed(const common::Error& err) {
    prepWanted.reset();
    limitPeriodicLog(LogType::FormattedError, "FAILED to connect to server: %v", err);
    dropLink();
    limitPeriodicLog(LogType::PlainError, "FAILED to Create Connection ");
    conn.ConnectionState({"failed"});
    phase = Phase::Waiting;
    stepTimer.expires_after(retryPause(options.retryDelay, options.retryJitter, random));
    stepTimer.async_wait([this, a = attempt](const error_code& ec) {
      if (ec || a != attempt || phase != Phase::Waiting) {
        return;
      }
      startAttempt(false);
    });
  }

  // A "disconnect" while dialling: whatever the attempt waits for is dropped at once.
  void abandonAttempt() {
    ++attempt;
    stepTimer.cancel();
    prepWanted.reset();
    dropLink();
  }

  void dropLink() {
    if (link) {
      requeue(*link);
      link->close();
      link.reset();
    }
    std::lock_guard lock(mu);
    isEstablished = false;
  }

  // ---- the established link ----

  void armReadDeadline(Link& l) {
    if (l.closed) {
      return;
    }
    l.readTimer.expires_after(options.readDeadline);
    l.readTimer.async_wait([this, raw = &l](const error_code& ec) {
      if (ec || raw != link.get()) {
        return;  // moved on, or closed
      }
      linkLost("Error during read: %s", "i/o timeout");
    });
  }

  void readNext(const std::shared_ptr<Link>& l) {
    l->ws.async_read(l->readBuffer, [this, l](const error_code& ec, std::size_t) {
      if (l != link) {
        return;
      }
      if (ec) {
        linkLost("Error during read: %s", errorText(ec));
        return;
      }
      auto message = msg::ReadMessage(beast::buffers_to_string(l->readBuffer.data()));
      l->readBuffer.clear();
      if (!message) {
        linkLost("Error during read: %s", message.error().text());
        return;
      }
      if (onMessage) {
        onMessage(std::move(*message));
      }
      readNext(l);
    });
  }

  void schedulePing(const std::shared_ptr<Link>& l) {
    l->pingTimer.expires_after(options.pingPeriod);
    l->pingTimer.async_wait([this, raw = l.get()](const error_code& ec) {
      if (ec || raw != link.get()) {
        return;
      }
      // One ping at most waits: ticks missed while a write is stuck are dropped.
      raw->pingDue = true;
      writeNext();
      if (raw == link.get()) {  // the write may have found the link broken
        schedulePing(link);
      }
    });
  }

  // The ping goes ahead of any record when it is due: a steady stream of records must not
  // starve the pings, whose pongs keep the read deadline moving.
  void writeNext() {
    auto l = link;
    if (!l || phase != Phase::Connected || l->writing) {
      return;
    }
    if (l->pingDue) {
      l->pingDue = false;
      l->writing = true;
      logging::Debug("Sending ping");
      l->ws.async_ping({}, [this, l](const error_code& ec) {
        l->writing = false;
        if (l != link) {
          return;
        }
        if (ec) {
          linkLost("Failed to write the Ping message: %s", errorText(ec));
          return;
        }
        writeNext();
      });
      return;
    }
    std::optional<msg::Record> record = takeRecord();
    if (!record) {
      return;
    }
    logging::Debugf("Writing message %v", describe(*record));
    auto frame = msg::WriteFrame(*record);
    if (!frame) {
      logging::Error(frame.error());  // this record only: the next may be fine
      writeNext();
      return;
    }
    l->frame = std::move(*frame);
    l->inFlight = std::move(record);
    l->writing = true;
    l->ws.text(true);
    l->ws.async_write(asio::buffer(l->frame), [this, l](const error_code& ec, std::size_t) {
      l->writing = false;
      if (!ec) {
        l->inFlight.reset();
      }
      if (l != link) {
        requeue(*l);
        return;
      }
      if (ec) {
        linkLost("Failed to write a message: %s", errorText(ec));
        return;
      }
      writeNext();
    });
  }

  // The first error of any kind ends the connection; while the switch is on, a new one is
  // made at once.
  void linkLost(const logging::FormatString& format, const std::string& why) {
    logging::Warningf(format, why);
    dropLink();
    phase = Phase::Off;
    if (enabled && !isStopping()) {
      conn.ConnectionState({"disconnected"});
      startProcedure();
    }
  }

  // A record whose write did not finish goes out again first on the next connection.
  void requeue(Link& l) {
    if (!l.inFlight) {
      return;
    }
    std::lock_guard lock(mu);
    outbox.push_front(std::move(*l.inFlight));
    l.inFlight.reset();
  }

  std::optional<msg::Record> takeRecord() {
    std::lock_guard lock(mu);
    std::optional<msg::Record> r;
    if (urgent) {
      r = std::move(urgent);
      urgent.reset();
    } else if (!outbox.empty()) {
      r = std::move(outbox.front());
      outbox.pop_front();
      changed.notify_one();
    }
    return r;
  }

  // Called with mu held: makes the connection's thread look at the outbox once.
  void kick() {
    if (kickPosted) {
      return;
    }
    kickPosted = true;
    asio::post(ioc, [this] {
      {
        std::lock_guard lock(mu);
        kickPosted = false;
      }
      writeNext();
    });
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void stop() {
    enabled = false;
    abandonAttempt();
    phase = Phase::Off;
    work.reset();
    ioc.stop();
  }
};

Conn::Conn(std::string addr, SSL_CTX* tls, Options options)
    : options_(std::move(options)),
      impl_(tls != nullptr ? std::make_unique<Impl>(*this, std::move(addr), tls, options_)
                           : nullptr) {}

Conn::~Conn() {
  Shutdown();
}

std::chrono::milliseconds retryPause(std::chrono::milliseconds base, double jitter,
                                     RetryRandom& random) {
  if (!(jitter > 0) || base.count() <= 0) {
    return base;
  }
  // In thousandths, so that the spread is computed in integers and cannot overflow.
  const std::int64_t permille = jitter >= 1 ? 1000 : static_cast<std::int64_t>(jitter * 1000);
  const std::int64_t b = base.count();
  std::int64_t spread = b / 1000 * permille + b % 1000 * permille / 1000;
  spread = std::min(spread, std::numeric_limits<std::int64_t>::max() - b);
  return base +
         std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, spread)(random));
}

double retrySpreadSetting(const std::string& text) {
  int percent = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
  if (ec != std::errc() || end != text.data() + text.size() || percent < 0 || percent > 100) {
    logging::Warningf("Invalid Connection RetrySpread %q, using %d percent", text,
                      static_cast<int>(kDefaultRetryJitter * 100));
    return kDefaultRetryJitter;
  }
  return percent / 100.0;
}

std::shared_ptr<Conn> NewConnection(std::string addr, SSL_CTX* tls, Options options) {
  return std::make_shared<Conn>(std::move(addr), tls, std::move(options));
}

void Conn::Start(RegisterFn registerCallback, MessageFn onMessage) {
  if (!impl_) {
    logging::Error("FAILED to Create Connection: no TLS settings");
    return;
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      return;
    }
    impl_->running = true;
  }
  impl_->registerFn = std::move(registerCallback);
  impl_->onMessage = std::move(onMessage);
  impl_->ioc.run();
  std::lock_guard lock(impl_->mu);
  impl_->running = false;
  impl_->changed.notify_all();
}

void Conn::Command(std::string_view command) {
  if (impl_) {
    asio::post(impl_->ioc, [impl = impl_.get(), c = std::string(command)] { impl->command(c); });
  }
}

bool Conn::Send(msg::Record record) {
  if (!impl_) {
    return false;
  }
  Impl& im = *impl_;
  std::unique_lock lock(im.mu);
  if (im.ioc.get_executor().running_in_this_thread()) {
    if (im.outbox.size() >= kOwnRecordsLimit) {
      logging::Errorf("Too many records waiting for the link; %v dropped", describe(record));
      return false;
    }
  } else {
    // While the link is down one record waits and its senders with it, as they always did:
    // statistics taken during an outage must not pile up for the next connection.
    im.changed.wait(lock, [&] {
      return im.stopping || im.outbox.size() < (im.isEstablished ? kOutboxLimit : 1);
    });
  }
  if (im.stopping) {
    return false;
  }
  im.outbox.push_back(std::move(record));
  im.kick();
  return true;
}

bool Conn::SendIfConnected(msg::Record record) {
  if (!impl_) {
    return false;
  }
  std::lock_guard lock(impl_->mu);
  if (!impl_->isEstablished || impl_->urgent || impl_->stopping) {
    return false;
  }
  impl_->urgent = std::move(record);
  impl_->kick();
  return true;
}

void Conn::Shutdown() {
  if (!impl_) {
    return;
  }
  Impl& im = *impl_;
  {
    std::unique_lock lock(im.mu);
    if (!im.stopping) {
      im.stopping = true;
      im.changed.notify_all();
      asio::post(im.ioc, [impl = &im] { impl->stop(); });
    }
    im.changed.wait(lock, [&] { return !im.running; });
  }
  // The io_context no longer runs: its handlers (and the preparation threads' results) are
  // dropped with it. A preparation still in a lookup is waited for here.
  for (auto& p : im.preps) {
    p.thread.join();
  }
  im.preps.clear();
  // The callbacks usually hold the dispatcher, which holds this connection.
  im.registerFn = nullptr;
  im.onMessage = nullptr;
}

}  // namespace conn
