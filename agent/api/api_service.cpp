#include "api/api_service.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/errc.hpp>
#include <boost/url/parse.hpp>

#include "api/routes.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "logging/logger.hpp"

namespace api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
// One socket type for Unix and TCP listeners keeps a single copy of the HTTP code.
using Protocol = asio::generic::stream_protocol;

// Where the API listens, as taken from its address.
struct ListenAddress {
  std::string network;      // "unix", "tcp", or empty for an address without a scheme
  std::string path;         // unix: the socket file
  std::string host;         // tcp: the host without brackets; empty for every address
  std::string hostAndPort;  // tcp: as written in the address
  std::optional<std::string> port;

  std::string address() const { return network == "unix" ? path : hostAndPort; }
};

// "listen unix /var/run/agent.sock: bind: Address already in use"
common::Error socketError(std::string_view op, const ListenAddress& where, std::string_view step,
                          const error_code& ec) {
  return common::Error(std::string(op) + " " + where.network + " " + where.address() + ": " +
                       std::string(step) + ": " + ec.message());
}

// Accept failures a busy or briefly short system recovers from; the listener waits and tries
// again instead of giving up for the rest of the process's life.
bool temporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
  case ECONNRESET:
  case EINTR:
  case EAGAIN:
  case ETIMEDOUT:
  case EPROTO:
  case EPERM: return true;
  default: return false;
  }
}

// One client connection: requests are answered in turn for as long as the client keeps the
// connection open. Anything that is not HTTP ends this connection only.
// A client gets `idleLimit` for each request to arrive whole and for each answer to be taken:
// one that connects and goes quiet would otherwise hold its socket for ever.
// `open` counts the sessions alive; each holds one slot of the server's cap until it is gone.
class Session : public std::enable_shared_from_this<Session> {
public:
  Session(Protocol::socket socket, std::chrono::milliseconds idleLimit, std::size_t& open)
      : socket_(std::move(socket)),
        idleTimer_(socket_.get_executor()),
        idleLimit_(idleLimit),
        open_(open) {
    ++open_;
  }
  ~Session() { --open_; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start() { read(); }

private:
  void arm() {
    idleTimer_.expires_after(idleLimit_);
    idleTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) {
        self->close();
      }
    });
  }

  void read() {
    arm();
    request_ = {};
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    if (ec) {
      close();
      return;
    }
    Reply reply = Route(request_.target());
    response_ = {};
    response_.version(request_.version());
    response_.result(reply.status);
    response_.set(http::field::content_type, reply.contentType);
    if (reply.noSniff) {
      response_.set("X-Content-Type-Options", "nosniff");
    }
    response_.keep_alive(request_.keep_alive());
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    if (request_.method() == http::verb::head) {
      // The length of the body a GET would get stays in the header; the body itself must not
      // follow, or the next response on the connection would be misread.
      response_.body().clear();
    }
    arm();
    http::async_write(socket_, response_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(const error_code& ec) {
    if (ec || response_.need_eof()) {
      close();
      return;
    }
    read();
  }

  void close() {
    idleTimer_.cancel();
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Protocol::socket socket_;
  asio::steady_timer idleTimer_;
  std::chrono::milliseconds idleLimit_;
  std::size_t& open_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

// The serving task: listens, then accepts and serves every connection on its own thread.
class Server {
public:
  Server(ListenAddress where, std::chrono::milliseconds idleLimit, std::size_t maxConnections)
      : where_(std::move(where)), idleLimit_(idleLimit), maxConnections_(maxConnections) {}

  // Makes Run return; callable from any thread.
  void Stop() { io_.stop(); }

  void Run() {
    logging::Info("Successfully started local server");
    if (auto err = listen()) {
      logging::Error("Failed to open unix socket: ", err);
      return;
    }
    accept();
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // Only the connection being handled is lost; the others go on, and so does accepting.
        logging::Error("Failed to serve HTTP request", e.what());
        if (!acceptPending_ && acceptor_.is_open()) {
          accept();
        }
      }
    }
  }

private:
  struct Candidate {
    Protocol::endpoint endpoint;
    bool dualStack = false;
  };

  common::Error candidates(std::vector<Candidate>& out) {
    if (where_.network == "unix") {
      if (where_.path.find('\0') != std::string::npos) {
        return socketError(
            "listen", where_, "bind",
            boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
      }
      try {
        out.push_back({Protocol::endpoint(asio::local::stream_protocol::endpoint(where_.path))});
      } catch (const boost::system::system_error& e) {
        return socketError("listen", where_, "bind", e.code());
      }
      return {};
    }
    if (where_.network != "tcp") {
      return common::Error("listen: unknown network " + where_.network);
    }
    if (!where_.port) {
      return common::Error("listen tcp: address " + where_.hostAndPort +
                           ": missing port in address");
    }
    const std::string& portText = *where_.port;
    unsigned long port = 0;
    if (portText.size() > 5 || (port = portText.empty() ? 0 : std::stoul(portText)) > 65535) {
      return common::Error("listen tcp: address " + where_.hostAndPort + ": invalid port");
    }
    const auto portNumber = static_cast<unsigned short>(port);
    using asio::ip::tcp;
    if (where_.host.empty()) {
      // Every address of both families where the kernel has IPv6, else every IPv4 address.
      out.push_back({Protocol::endpoint(tcp::endpoint(tcp::v6(), portNumber)), true});
      out.push_back({Protocol::endpoint(tcp::endpoint(tcp::v4(), portNumber))});
      return {};
    }
    error_code ec;
    const auto literal = asio::ip::make_address(where_.host, ec);
    if (!ec) {
      out.push_back({Protocol::endpoint(tcp::endpoint(literal, portNumber))});
      return {};
    }
    tcp::resolver resolver(io_);
    const auto results =
        resolver.resolve(where_.host, std::to_string(portNumber),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
      return common::Error("listen tcp: lookup " + where_.host + ": " + ec.message());
    }
    for (const auto& entry : results) {
      out.push_back({Protocol::endpoint(entry.endpoint())});
    }
    return {};
  }

  common::Error listen() {
    std::vector<Candidate> endpoints;
    if (auto err = candidates(endpoints)) {
      return err;
    }
    common::Error first;
    for (const auto& candidate : endpoints) {
      auto err = listenOn(candidate);
      if (!err) {
        return {};
      }
      if (!first) {
        first = err;
      }
    }
    return first;
  }

  common::Error listenOn(const Candidate& candidate) {
    error_code ec;
    acceptor_.open(candidate.endpoint.protocol(), ec);
    if (ec) {
      return socketError("listen", where_, "socket", ec);
    }
    if (where_.network == "tcp") {
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (candidate.dualStack) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    std::string_view step = "bind";
    acceptor_.bind(candidate.endpoint, ec);
    if (!ec) {
      step = "listen";
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return socketError("listen", where_, step, ec);
    }
    return {};
  }

  void accept() {
    acceptPending_ = true;
    acceptor_.async_accept(
        [this](const error_code& ec, Protocol::socket socket) { onAccept(ec, std::move(socket)); });
  }

  void onAccept(const error_code& ec, Protocol::socket socket) {
    using namespace std::chrono_literals;
    acceptPending_ = false;
    if (!ec) {
      retryDelay_ = 0ms;
      serveOrRefuse(std::move(socket));
      accept();
      return;
    }
    if (temporary(ec)) {
      retryDelay_ =
          std::min<std::chrono::milliseconds>(retryDelay_ == 0ms ? 5ms : 2 * retryDelay_, 1s);
      retry_.expires_after(retryDelay_);
      acceptPending_ = true;
      retry_.async_wait([this](const error_code&) { accept(); });
      return;
    }
    logging::Error("Failed to serve HTTP request", socketError("accept", where_, "accept", ec));
    error_code ignored;
    acceptor_.close(ignored);
  }

  // Sessions are only made and destroyed on the serving thread, so `open_` needs no lock.
  void serveOrRefuse(Protocol::socket socket) {
    if (open_ >= maxConnections_) {
      // Accepted only to be closed: the descriptor goes back at once and the backlog drains,
      // so clients beyond the cap learn it instead of waiting.
      error_code ignored;
      socket.close(ignored);
      if (refused_++ == 0) {
        logging::Warningf("Local status API: %d connections open, refusing new ones", open_);
      }
      return;
    }
    // One warning per crowd: refusals are counted until the crowd has thinned to half the cap.
    if (refused_ > 0 && open_ <= maxConnections_ / 2) {
      logging::Infof("Local status API: accepting connections again after refusing %d", refused_);
      refused_ = 0;
    }
    std::make_shared<Session>(std::move(socket), idleLimit_, open_)->Start();
  }

  ListenAddress where_;
  std::chrono::milliseconds idleLimit_;
  std::size_t maxConnections_;
  std::size_t open_ = 0;     // sessions alive
  std::size_t refused_ = 0;  // connections refused since the cap was last reached
  asio::io_context io_;
  asio::basic_socket_acceptor<Protocol> acceptor_{io_};
  asio::steady_timer retry_{io_};
  std::chrono::milliseconds retryDelay_{0};
  bool acceptPending_ = false;  // an accept, or the pause before one, is under way
};

class apiService final : public ApiService {
public:
  explicit apiService(std::unique_ptr<Server> server) : server_(std::move(server)) {}
  ~apiService() override { Stop(); }
  apiService(const apiService&) = delete;
  apiService& operator=(const apiService&) = delete;

  common::Error Start() {
    auto started = common::StartThread("api", [server = server_.get()] { server->Run(); });
    if (!started) {
      return started.error();
    }
    thread_ = std::move(*started);
    return {};
  }

  void Stop() override {
    const std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
  }

private:
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace

common::Result<std::unique_ptr<ApiService>> StartApiService(const std::string& addr,
                                                            std::chrono::milliseconds idleLimit,
                                                            std::size_t maxConnections) {
  const auto url = boost::urls::parse_uri_reference(addr);
  if (!url) {
    logging::Errorf("Failed to parse address %s", addr);
    return common::Error("parse \"" + addr + "\": " + url.error().message());
  }
  const auto schemeView = url->scheme();
  const auto hostView = url->encoded_host_and_port();
  const std::string scheme =
      common::AsciiLower(std::string_view(schemeView.data(), schemeView.size()));
  const std::string hostAndPort(hostView.data(), hostView.size());
  const std::string path = url->path();
  logging::Infof("Parsed URL scheme=%s host=%s path=%s", scheme, hostAndPort, path);

  ListenAddress where;
  where.network = scheme;
  if (scheme == "unix") {
    // Left behind by an earlier run; binding fails while it exists. A decoded NUL would cut the
    // name short and remove some other file; such a path fails to listen anyway.
    if (path.find('\0') == std::string::npos) {
      (void)std::remove(path.c_str());  // a failure shows when binding
    }
    where.path = path;
  } else if (scheme == "tcp" || scheme.empty()) {
    where.host = url->host_address();
    where.hostAndPort = hostAndPort;
    if (url->has_port()) {
      const auto port = url->port();
      where.port = std::string(port.data(), port.size());
    }
  } else {
    return common::Error(logging::Sprintf("Invalid protocol %s", addr));
  }

  auto service = std::make_unique<apiService>(
      std::make_unique<Server>(std::move(where), idleLimit, maxConnections));
  if (auto err = service->Start()) {
    return err.wrap("start the API server");
  }
  return std::unique_ptr<ApiService>(std::move(service));
}

}  // namespace api
