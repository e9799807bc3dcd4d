/*
 * Turns each message into one syslog frame and delivers it over a Unix-domain socket kept open
 * between calls. Open makes the first connection itself, so an unreachable daemon is reported
 * before a writer exists. Write builds its frame unlocked, then takes mu_ for the send and for the
 * reconnect and second send that follow a failure. Connecting also settles stream_, which decides
 * how the frame ends. The private connect and send take no lock themselves and count on their
 * caller to hold mu_.
 */
#include "logging/syslog_writer.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace logging {
namespace {

std::string errnoText(int error) {
  // strerrordesc_np is thread-safe and does not follow the locale.
  const char* text = strerrordesc_np(error);
  // The description is null for a number the C library does not know; the number itself is then
  // reported.
  return text != nullptr ? text : "errno " + std::to_string(error);
}

// The header of one message; the day is space-padded as in the traditional format.
std::string frameHeader(int priority, const std::string& tag) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char header[96];
  std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d ", priority,
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  return header + tag + "[" + std::to_string(::getpid()) + "]: ";
}

}  // namespace

// Only stores the settings. An empty tag is replaced by the program's own short name.
SyslogWriter::SyslogWriter(std::string path, std::string tag, Severity defaultSeverity)
    : path_(std::move(path)),
      tag_(tag.empty() ? program_invocation_short_name : std::move(tag)),
      defaultSeverity_(defaultSeverity) {}

SyslogWriter::~SyslogWriter() {
  close();
}

common::Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Open(std::string path, std::string tag,
                                                                 Severity defaultSeverity) {
  std::unique_ptr<SyslogWriter> writer(
      new SyslogWriter(std::move(path), std::move(tag), defaultSeverity));
  // connect expects mu_ to be held. Declared after writer, the lock is released first when an
  // error return destroys both, so the mutex is not destroyed while locked.
  const std::lock_guard lock(writer->mu_);
  if (common::Error err = writer->connect()) {
    return err;
  }
  return writer;
}

void SyslogWriter::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the writer as unconnected, so a second close does nothing and send refuses.
    fd_ = -1;
  }
}

common::Error SyslogWriter::connect() {
  close();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too: the copy below adds no terminator and
  // relies on a zero byte left over from the initialisation.
  if (path_.size() >= sizeof address.sun_path) {
    return common::Error("connect " + path_ + ": path too long");
  }
  path_.copy(address.sun_path, path_.size());
  // The datagram socket is the usual one; some daemons listen on a stream socket instead.
  int firstError = 0;
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      stream_ = type == SOCK_STREAM;
      return {};
    }
    // Keeps the datagram attempt's error when both fail. It is read before the close below, which
    // could overwrite errno.
    if (firstError == 0) {
      firstError = errno;
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
  return common::Error("connect " + path_ + ": " + errnoText(firstError));
}

common::Error SyslogWriter::send(std::string_view frame) {
  if (fd_ < 0) {
    return common::Error("not connected");
  }
  std::string_view rest = frame;
  // A stream may take only part of the frame, so the loop goes on with the remainder.
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a daemon that went away must not kill us with SIGPIPE.
    const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return common::Error("write " + path_ + ": " + errnoText(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

common::Error SyslogWriter::Write(Severity severity, std::string_view text) {
  // The facility is 5 << 3 = 40 and leaves the low three bits to the severity: a severity of value
  // 3 gives 40 | 3 = 43.
  const int priority = kFacilitySyslog | static_cast<int>(severity);
  std::string frame = frameHeader(priority, tag_);
  frame += text;
  // Measured before the line feed is added, so a datagram goes out without it.
  const std::size_t datagramSize = frame.size();
  // A stream carries no message boundaries, so each message is one line there.
  if (frame.back() != '\n') {
    frame += '\n';
  }
  const std::lock_guard lock(mu_);
  // Evaluated for each send, because the reconnect in between may change the socket type.
  const auto framed = [&]() -> std::string_view {
    return stream_ ? std::string_view(frame) : std::string_view(frame).substr(0, datagramSize);
  };
  if (fd_ >= 0 && !send(framed())) {
    return {};
  }
  if (common::Error err = connect()) {
    return err;
  }
  return send(framed());
}

}  // namespace logging
