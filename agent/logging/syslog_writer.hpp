#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "logging/logger.hpp"

namespace logging {

// A connection to the local system log daemon, in the traditional local framing
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG". Our own rather than syslog(3), which can neither
// report that the daemon is unreachable nor be retried.
class SyslogWriter {
public:
  static constexpr int kFacilitySyslog = 5 << 3;

  // Connects to the datagram socket at `path`, or failing that a stream socket there.
  static common::Result<std::unique_ptr<SyslogWriter>> Open(std::string path, std::string tag,
                                                            Severity defaultSeverity);

  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends one message. A failed send reconnects once and tries again, which rides over a
  // restart of the daemon.
  common::Error Write(Severity severity, std::string_view text);
  common::Error Write(std::string_view text) { return Write(defaultSeverity_, text); }

private:
  SyslogWriter(std::string path, std::string tag, Severity defaultSeverity);

  common::Error connect();
  common::Error send(std::string_view frame);
  void close();

  std::mutex mu_;  // one connection, one message at a time
  const std::string path_;
  const std::string tag_;
  const Severity defaultSeverity_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace logging
