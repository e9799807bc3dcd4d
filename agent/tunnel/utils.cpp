// The vpncmd runner and the checks of what the bridge's programs print.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"
#include "tunnel/internal.hpp"
#include "tunnel/tunnel.hpp"

namespace tunnel {
namespace {

// Atomic because the setter and a running command may be on different threads; each command line
// reads the port as it is built.
std::atomic<int> tunnelConfigPort{443};
std::atomic<long long> delayInVPNCMDSeconds{0};
// One vpncmd at a time, across every command file: the bridge's administration port takes one
// session well, and the pause after a run is meant to cover the bridge settling down.
std::mutex commandExecutor;

// The output as the checks read it.
std::string normalised(std::string_view output) {
  return common::AsciiLower(detail::joinLines(output));
}

}  // namespace

namespace detail {

// Turns each line feed into one blank, so the length stays the same and a message printed over two
// lines matches a pattern written on one.
std::string joinLines(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

bool hasControl(std::string_view text) {
  // The lambda takes unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn
  // negative and pass for control characters. Tab and line feed do count.
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Rejects empty text too; tabs and line feeds are caught by hasControl, so only the blank needs
// its own search.
bool isOneWord(std::string_view text) {
  return !text.empty() && !hasControl(text) && text.find(' ') == std::string_view::npos;
}

}  // namespace detail

fileInfo& defaultCommandFile() {
  // One object for the whole process, so everyone using the default name also shares its lock. The
  // name is relative and resolves against the working directory.
  static fileInfo file{"configfile.txt", {}};
  return file;
}

// Sets the pause that executecommand makes after each run. An unset, empty or malformed
// DELAY_VPNCMD is logged and gives 0.
void InitCommandDelay() {
  const char* value = std::getenv("DELAY_VPNCMD");  // NOLINT(concurrency-mt-unsafe)
  const std::string text = value != nullptr ? value : "";
  std::string_view digits = text;
  // from_chars takes a leading minus but not a plus, so "+5" has its sign removed here.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The whole text must be consumed: "5s" parses as 5 but stops at the "s", so it is refused as
  // invalid syntax.
  if (digits.empty() || end != digits.data() + digits.size() || ec != std::errc()) {
    const char* why =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    logging::Error("Failed to convert delay to int err ",
                   logging::Sprintf("parsing %q: %s", text, why));
    delayInVPNCMDSeconds = 0;
    return;
  }
  // A negative number is valid input but means no pause: "-5" becomes 0.
  delayInVPNCMDSeconds = std::max(seconds, 0LL);
}

int configPort() {
  return tunnelConfigPort;
}
void setConfigPort(int port) {
  tunnelConfigPort = port;
}

// Replaces each password value with a fixed eight stars, so its length does not show; an empty
// value gets none. "/PASSWORD:a b" becomes "/PASSWORD:********", and later lines are kept.
std::string maskPasswordText(std::string_view text) {
  static constexpr std::string_view kKey = "/password:";
  // The key is matched in any letter case. Offsets found in this copy are used on the original
  // text, so lowering must keep every byte in place.
  const std::string lower = common::AsciiLower(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t key = lower.find(kKey, pos);
    if (key == std::string::npos) {
      out.append(text.substr(pos));
      return out;
    }
    // The value runs to the end of its line: a password may hold blanks.
    const std::size_t valueStart = key + kKey.size();
    std::size_t lineEnd = lower.find('\n', valueStart);
    if (lineEnd == std::string::npos) {
      lineEnd = lower.size();
    }
    out.append(text.substr(pos, valueStart - pos));
    if (lineEnd > valueStart) {
      out.append("********");
    }
    // Resumes at the line feed, which the next append copies; a second key on the same line is
    // already under the stars.
    pos = lineEnd;
  }
}

std::string maskPasswords(const configCommands& commands) {
  std::string out = "[";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += maskPasswordText(commands[i]);
  }
  out += ']';
  return out;
}

// Writes the commands to the file, has vpncmd run it and returns what it printed. An empty list is
// refused before any lock is taken or file touched.
common::Result<std::string> runCommands(const configCommands& commands, fileInfo& file) {
  if (commands.empty()) {
    return common::Error("ERROR : Command list not provided");
  }
  logging::Debugf("Executing VPN commands: %s", maskPasswords(commands));

  // Taken before commandExecutor, which executecommand locks inside; keep that order. It is
  // declared ahead of removeFile, so the file is unlinked before another run on the same fileInfo
  // can write it.
  const std::lock_guard<std::mutex> fileLock(file.lock);
  // The file holds the cascade password in the clear: it never outlives the run.
  struct RemoveFile {
    const std::string& name;
    ~RemoveFile() { ::unlink(name.c_str()); }
  } removeFile{file.filename};

  if (common::Error err = writeToFile(commands, file.filename)) {
    logging::Errorf("Failed to write to file %s: %v", file.filename, err);
    return err;
  }
  CommandOutput run = executecommand(file.filename);
  if (run.error) {
    // Only adds a hint to the log; the caller gets run.error either way.
    if (verifyPortError(run.output)) {
      logging::Error("Failed to connect to bridge, port ", std::to_string(configPort()),
                     " already in use. Note:Verify web port in Administrator tab");
    }
    logging::Error("Failed to exceute commands output:", maskPasswordText(run.output));
    logging::Error("Command run ", maskPasswords(commands));
    return run.error;
  }
  // The output goes back unmasked, since only the logged copies are masked.
  return std::move(run.output);
}

common::Error writeToFile(const configCommands& commands, const std::string& filename) {
  // O_NOFOLLOW: the agent runs as root, and a link planted under this name must not send the
  // password (or a truncation) somewhere else.
  const int fd =
      ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return common::Error(logging::Sprintf("File (%v) creation failed:%v", filename,
                                          common::PathError("open", filename, errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The file may already have existed with wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    return common::Error(
        logging::Sprintf("Modify File Failed: %v", common::PathError("chmod", filename, errno)));
  }
  std::string text;
  for (const std::string& command : commands) {
    // vpncmd reads one command per line, so a command must not contain a line feed.
    text += command;
    text += '\n';
  }
  std::string_view rest = text;
  // write may take only part of the data, so the loop goes on with the remainder and retries when
  // a signal interrupts it.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return common::Error("Write to file failed");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Brings out write errors that appear only on flushing, before vpncmd is given the file.
  if (::fsync(fd) != 0) {
    return common::Error("Write to file failed");
  }
  return {};
}

CommandOutput executecommand(const std::string& filename) {
  // Held to the end of the function, so the pause below also delays the next caller.
  const std::lock_guard<std::mutex> lock(commandExecutor);
  const std::string line =
      "vpncmd /SERVER 127.0.0.1:" + std::to_string(configPort()) + " /in:" + filename;
  common::CommandResult result =
      common::RunCommand({"/bin/sh", "-c", line}, {.timeout = timing().commandTimeout});
  const std::string shown = maskPasswordText(result.out);
  if (result.error) {
    logging::Errorf("Failed to execute the commands: %v, err :%v", filename, result.error);
    logging::Errorf("Error, output is : %v", shown);
  }
  logging::Debug("Output after executing the command for tunnel:  ");
  logging::Debug(shown);
  // Runs after failed commands as well as successful ones.
  std::this_thread::sleep_for(std::chrono::seconds(delayInVPNCMDSeconds.load()));
  return {std::move(result.out), result.error};
}

// Searches for the pattern anywhere in the lowered, joined output, so patterns must be lower case
// with blanks for line breaks. A pattern that RE2 cannot compile counts as not found.
bool verifyOutput(const std::string& output, std::string_view pattern) {
  const std::string text = normalised(output);
  const RE2 re(pattern);
  const bool found = re.ok() && RE2::PartialMatch(text, re);
  // Masked before the lines are joined: a password value ends at its line feed, and without one
  // the stars would swallow the rest of the output.
  logging::Debug("vpncmd output: ", normalised(maskPasswordText(output)));
  logging::Debug("expected is: ", pattern);
  logging::Debugf("output matches the expected: %v", found);
  return found;
}

common::Error verifyCommand(std::string_view verifyCase, const std::string& output,
                            const std::string& name) {
  // Each case's sentences, searched in order; the error of the first one missing ("%v" stands
  // for the connection name).
  struct Expected {
    std::string_view pattern;
    std::string_view error;
  };
  // Patterns are regular expressions, so an unescaped full stop matches any character. The case
  // names are matched exactly, capitals included.
  static const std::map<std::string_view, std::vector<Expected>> kCases = {
      {"cascadeconnect",
       {{"cascadecreate command - create new cascade connection the command completed "
         "successfully",
         "Cascade Connection creation failed %v"},
        {"cascadepasswordset command - set user authentication type of cascade connection to "
         "password authentication the command completed successfully",
         "Cascade password setup failed for %v"}}},
      {"deletetunnel",
       {{"cascadedelete command - delete cascade connection setting the command completed "
         "successfully.",
         "Cascade Connection deletion failed %v"}}},
      {"vpnBridgeStart",
       {{"the softether vpn bridge service has been started.", "Failed to start VPN Bridge"}}},
      {"vpnBridgeStop",
       {{"stopping the softether vpn bridge service ... softether vpn bridge service has been "
         "stopped.",
         "Failed to stop VPN Bridge"}}},
      {"bridgeAlreadyStarted",
       {{"softether vpn bridge service has been already started. run the \"vpnbridge stop\" "
         "command to stop this service.",
         "Failed to verify start VPN Bridge Error"}}},
  };
  const auto found = kCases.find(verifyCase);
  // An unknown case is logged and returns an empty Error, the same as a pass.
  if (found == kCases.end()) {
    logging::Error("Verfiy case not specified");
    return {};
  }
  for (const Expected& expected : found->second) {
    // Each sentence is searched in the whole output, so their order there is not checked.
    if (!verifyOutput(output, expected.pattern)) {
      std::string error(expected.error);
      // With name "c1", a missing creation sentence gives "Cascade Connection creation failed c1";
      // the bridge service errors have no placeholder and stay as they are.
      if (const auto at = error.find("%v"); at != std::string::npos) {
        error.replace(at, 2, name);
      }
      return common::Error(std::move(error));
    }
  }
  return {};
}

bool verifyPortError(const std::string& output) {
  // The parentheses are escaped to match literally instead of forming a group.
  return verifyOutput(output,
                      R"(\(error code: 2\) protocol error occurred. error was returned from the )"
                      R"(destination server.)");
}

}  // namespace tunnel
