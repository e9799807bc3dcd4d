/*
 * Helper steps for a firmware upgrade: judging and logging the image URL, working out how much a
 * download may take, clearing old images from a directory and checking a file against its expected
 * digest and size. Removal works on the names the directory listing yields, and verification
 * streams the file through the MD5 helper. The functions keep no state between calls apart from
 * one compiled pattern. Failures of files and digests come back as error values, where an empty
 * error means success.
 */
#include "sys/fw_upgrade_utils.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "logging/logger.hpp"

namespace fw {
namespace {

namespace fs = std::filesystem;

// "." is any character, so this also takes "a.img" out of "a.img.bak"; the device's upgrade
// tools name images this way and rely on it.
const RE2& imagePattern() {
  // Compiled on the first call and shared from then on. The greedy \S* takes as much of a word as
  // it can, so "a.img.img" is one match.
  static const RE2 pattern(R"((\S*.img))");
  return pattern;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : " ") + items[i];
  }
  return out + "]";
}

}  // namespace

common::Result<std::string> getFileName(std::string_view url) {
  if (url.empty()) {
    return common::Error("URL link for the image location is empty");
  }
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

common::Result<std::vector<std::string>> getExistingFwFiles(const std::string& firmwareLocation) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads report through ec instead of throwing. A failed open or a failed step
  // both end the loop, so the one check after it covers both, and names read so far are dropped.
  for (fs::directory_iterator it(firmwareLocation, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    logging::Error("Failed to read from:", firmwareLocation);
    return common::Error("open " + firmwareLocation + ": " + ec.message());
  }
  // Directory order is unspecified; sorting makes the matches, the log and the order of removal
  // repeatable.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) {
    joined += (joined.empty() ? "" : " ") + name;
  }

  std::vector<std::string> matches;
  // A view into joined that moves past each match, so joined must stay unchanged during the loop.
  // "a.img b.txt c.img" yields "a.img" and then "c.img".
  re2::StringPiece rest(joined);
  std::string match;
  while (RE2::FindAndConsume(&rest, imagePattern(), &match)) {
    matches.push_back(match);
  }
  logging::Info("Got the fileList as: ", listText(matches));
  return matches;
}

common::Error removeOldFirmwareImage(const std::string& firmwareLocation) {
  auto found = getExistingFwFiles(firmwareLocation);
  if (!found) {
    return found.error();
  }
  // Having nothing to remove counts as success.
  if (found->empty()) {
    logging::Info("old File doesn't exist");
    return {};
  }
  // The first real failure ends the loop: files already removed stay removed and later ones are
  // left in place.
  for (const auto& name : *found) {
    const std::string path = (fs::path(firmwareLocation) / name).string();
    logging::Info("removed file:", name);
    if (::unlink(path.c_str()) != 0) {
      // Saved at once, because the logging calls below may change errno.
      const int err = errno;
      // A match that is only part of a name ("a.img" of "a.img.bak", or of a name with a
      // space) names no file; failing on it would block every later upgrade.
      if (err == ENOENT) {
        logging::Info("No such file, nothing to remove:", name);
        continue;
      }
      const common::Error failed = common::PathError("remove", path, err);
      logging::Error("Failed to remove file:", failed);
      return failed;
    }
    logging::Info("Successfully removed old file:", name);
  }
  return {};
}

common::Result<std::string> md5Hex(const std::string& filePath) {
  // The unique_ptr frees the context on every return path, the early errors included.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return common::Error("md5: cannot start the digest");
  }
  // Streamed: an image may be larger than the memory the device can spare.
  bool updated = true;
  // The callback has no way to report failure, so it is remembered in updated. After a failed
  // update the && skips hashing for the remaining pieces, and a read error is returned ahead of a
  // digest error.
  if (common::Error err = common::ReadChunks(filePath, [&](std::string_view piece) {
        updated = updated && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
      })) {
    return err;
  }
  if (!updated) {
    return common::Error("md5: digest update failed");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  // Set by the final call to the bytes actually written: 16 for MD5, which makes 32 hex digits.
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    return common::Error("md5: digest failed");
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

common::Error verifyMd5AndSize(const std::string& filePath, const std::string& expectedMD5,
                               std::int64_t fileSize) {
  logging::Info("Verifying file Md5 and size");
  if (expectedMD5.empty()) {
    logging::Info("Skipping Md5 verification as it was not provided in request");
  } else {
    auto computed = md5Hex(filePath);
    if (!computed) {
      return computed.error();
    }
    logging::Info("md5 computed for the file downloaded: ", *computed);
    // An exact comparison, and md5Hex writes lower case, so the expected digest must be lower case
    // too.
    if (*computed != expectedMD5) {
      return common::Error("Md5 expected and for downloaded file are different");
    }
  }

  // Only -1 means that no size was given. A size of 0 is compared like any other and matches just
  // an empty file.
  if (fileSize == -1) {
    logging::Info("Skipping size verification as it was not provided request");
    return {};
  }
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) {
    const common::Error err = common::PathError("stat", filePath, errno);
    logging::Error("Error while getting stats of the file", err);
    return err;
  }
  logging::Info("Total bytes Downloaded :", static_cast<std::int64_t>(st.st_size));
  if (static_cast<std::int64_t>(st.st_size) != fileSize) {
    return common::Error("FileSize expected and for downloaded file are different");
  }
  return {};
}

std::int64_t parseDownloadSize(std::string_view text) {
  std::int64_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The whole text must be one number in range: "", "12x" and " 12" all give 0, just as "0" does.
  // A minus sign is accepted, so "-5" gives -5.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return size;
}

std::int64_t downloadRoom(std::uint64_t freeBytes) {
  // The larger of a fixed amount and a share of the free space is held back. Returning 0 at or
  // below it also keeps the unsigned subtraction from wrapping.
  const std::uint64_t reserve = std::max(kMinSpaceReserve, freeBytes / kSpaceReserveShare);
  if (freeBytes <= reserve) {
    return 0;
  }
  // Clamped: a size from the request is compared with it as a signed number.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(freeBytes - reserve, std::numeric_limits<std::int64_t>::max()));
}

common::Result<std::uint64_t> freeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) {
    return common::PathError("statvfs", dir, errno);
  }
  // f_bavail, not f_bfree: the blocks kept for root stay for the system's own use. Saturated,
  // not wrapped, on an absurd block count.
  const std::uint64_t blocks = fs.f_bavail;
  // f_bavail is counted in units of f_frsize, not f_bsize: 1000 blocks of 4096 make 4096000 bytes.
  // The zero test guards the division.
  const std::uint64_t size = fs.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

// Returns the reason for refusing the URL, or an empty string when it is acceptable.
std::string urlProblem(std::string_view url) {
  if (url.empty()) {
    return "the URL is empty";
  }
  // The scheme check would refuse such a URL as well; testing here gives the more exact reason.
  if (url.front() == '-') {
    return "the URL begins with \"-\"";
  }
  const auto colon = url.find("://");
  // A URL without "://" gets an empty scheme, and so is refused the same way as "://host".
  const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (scheme.empty()) {
    return "the URL names no scheme";
  }
  const std::string name = common::AsciiLower(scheme);
  if (name != "http" && name != "https" && name != "ftp") {
    return "the URL scheme \"" + std::string(scheme) + "\" is not http, https or ftp";
  }
  return {};
}

std::string loggableUrl(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) {
    return std::string(url);
  }
  const auto hostStart = start + 3;
  // The authority ends at the first of these, so an "@" in the path or query is not taken for the
  // end of the credentials.
  const auto authorityEnd = url.find_first_of("/?#", hostStart);
  const std::string_view authority =
      url.substr(hostStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                   : authorityEnd - hostStart);
  // The last "@" is used, so a password that itself contains "@" is masked whole.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  // In the example hostStart is 6, colon 1 and at 4: the first 8 characters are kept, and the text
  // resumes at index 10, the "@".
  std::string out(url.substr(0, hostStart + colon + 1));
  out += "***";
  out += url.substr(hostStart + at);
  return out;
}

}  // namespace fw
