/*
 * Checks the upgrade helpers against real files in temporary directories, the live file system and
 * tables of input with expected output. Error texts are compared in full in several places, so
 * rewording a message in the helpers breaks tests here. Where a helper only logs what it skipped
 * or could not do, the test looks for that line through LogCapture.
 */
#include "sys/fw_upgrade_utils.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir_testing.hpp"
#include "logging/log_capture_testing.hpp"

namespace fw {
namespace {

using common::testing::TempDir;
using logging::testing::LogCapture;
namespace fs = std::filesystem;

// Runs during static initialization, so the capture is registered before the tests start. The
// framework takes ownership of the environment and deletes it; the variable exists only to make
// the call happen.
[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("fw_upgrade_utils_test"));

// The stream is a temporary, so the content is flushed and the file closed before this returns. An
// existing file of that name is truncated.
void touch(const TempDir& dir, const std::string& name, const std::string& content = "") {
  std::ofstream(dir.file(name), std::ios::binary) << content;
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Subdirectories are listed too, which StopsAtTheFirstFailure depends on.
std::vector<std::string> entries(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GetFileName, LastPieceOfTheUrl) {
  // The cut is at the last "/" of the whole text, and the query is not treated apart:
  // "fw.img?token=1/2" gives "2", while "fw.img?token=1" is kept with its query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/images/fw-2.1.img", "fw-2.1.img"},
      {"http://h/images/", ""},
      {"http://h/fw.img?token=1/2", "2"},
      {"http://h/fw.img?token=1", "fw.img?token=1"},
      {"fw.img", "fw.img"},
  };
  for (const auto& [url, want] : cases) {
    auto name = getFileName(url);
    ASSERT_TRUE(name) << url;
    EXPECT_EQ(*name, want) << url;
  }
  auto empty = getFileName("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "URL link for the image location is empty");
}

TEST(GetExistingFwFiles, MatchesImageNamesInSortedEntries) {
  TempDir dir;
  // "c.IMG" is left out because the match is case-sensitive, and "firmware" because it holds no
  // ".img". "a.img.bak" contributes "a.img" although no such file exists.
  for (const char* name : {"notes.txt", "b.img", "a.img.bak", "firmware", "c.IMG"}) {
    touch(dir, name);
  }
  auto found = getExistingFwFiles(dir.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"a.img", "b.img"}));

  auto missing = getExistingFwFiles(dir.file("absent"));
  EXPECT_FALSE(missing);
  EXPECT_GE(LogCapture::Count("Failed to read from:" + dir.file("absent")), 1U);
}

// An Error converts to true when it holds a failure, so EXPECT_FALSE here asserts success.
TEST(RemoveOldFirmwareImage, RemovesImagesOnlyAndSkipsPartialNames) {
  TempDir dir;
  for (const char* name : {"old.img", "notes.txt", "keep.img.bak"}) {
    touch(dir, name);
  }
  // "keep.img" (the match of keep.img.bak) names no file: that must not block the upgrade.
  EXPECT_FALSE(removeOldFirmwareImage(dir.path().string()));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"keep.img.bak", "notes.txt"}));

  // Having nothing to remove is a success as well and leaves only a log line.
  TempDir empty;
  EXPECT_FALSE(removeOldFirmwareImage(empty.path().string()));
  EXPECT_GE(LogCapture::Count("old File doesn't exist"), 1U);
}

// Images are handled in sorted order, so the directory "a.img" comes before "b.img". That "b.img"
// is still there afterwards shows that the loop ended at the failure instead of going on.
TEST(RemoveOldFirmwareImage, StopsAtTheFirstFailure) {
  TempDir dir;
  fs::create_directory(dir.file("a.img"));  // cannot be unlinked
  touch(dir, "b.img");
  const common::Error err = removeOldFirmwareImage(dir.path().string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("remove " + dir.file("a.img")), std::string::npos) << err;
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"a.img", "b.img"}));
  EXPECT_GE(LogCapture::Count("Failed to remove file:"), 1U);
}

TEST(VerifyMd5AndSize, ExactLowerCaseDigestAndOptionalSize) {
  TempDir dir;
  touch(dir, "fw.img", "abc");
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  // Pins the digest of the three bytes "abc" first, so a mismatch in the table below can only come
  // from the comparison.
  ASSERT_EQ(*md5Hex(dir.file("fw.img")), md5);

  const std::string kMd5Differs = "Md5 expected and for downloaded file are different";
  const std::string kSizeDiffers = "FileSize expected and for downloaded file are different";
  struct Case {
    std::string md5;
    std::int64_t size;
    std::string want;  // empty: no error
  };
  // The upper-case digest denotes the same value but is refused, as the texts are compared. Size 0
  // is a real expectation that three bytes fail; only -1 turns the size check off.
  const std::vector<Case> cases = {
      {"", -1, ""},
      {md5, -1, ""},
      {md5, 3, ""},
      {"", 3, ""},
      {"900150983CD24FB0D6963F7D28E17F72", -1, kMd5Differs},
      {"00000000000000000000000000000000", 3, kMd5Differs},
      {md5, 4, kSizeDiffers},
      {"", 0, kSizeDiffers},
  };
  for (const auto& c : cases) {
    // A success has an empty text, so one comparison covers both the passing and the failing
    // cases.
    EXPECT_EQ(verifyMd5AndSize(dir.file("fw.img"), c.md5, c.size).text(), c.want)
        << c.md5 << " " << c.size;
  }
  EXPECT_GE(LogCapture::Count("Skipping Md5 verification as it was not provided in request"), 1U);
  EXPECT_GE(LogCapture::Count("Skipping size verification as it was not provided request"), 1U);

  EXPECT_EQ(verifyMd5AndSize(dir.file("absent"), md5, -1).text(),
            "open " + dir.file("absent") + ": No such file or directory");
  // With no digest given the file is not opened for hashing, so its absence shows up in the size
  // step, which logs the failed stat and returns an error.
  EXPECT_TRUE(verifyMd5AndSize(dir.file("absent"), "", 3));
  EXPECT_GE(LogCapture::Count("Error while getting stats of the file"), 1U);
}

TEST(ParseDownloadSize, DecimalOrZero) {
  // The whole text must be a number: "12ab" gives 0 rather than 12, and the blank in " 5" is not
  // trimmed. "-1" passes through unchanged and so means "size not compared" to verifyMd5AndSize.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"1024", 1024}, {"-1", -1}, {"0", 0}, {"", 0}, {"12ab", 0}, {"abc", 0}, {" 5", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseDownloadSize(text), want) << text;
  }
}

TEST(DownloadRoom, KeepsAShareOfTheFreeSpaceAndAtLeastOneMebibyte) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // At 32 MiB the 1/32 share is exactly 1 MiB, the same as the minimum, which leaves 31 MiB. Below
  // that the minimum decides: 1 MiB + 1 byte leaves 1 byte. Above it the share decides: 64 MiB
  // keeps 2 MiB and leaves 62 MiB.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
      {0, 0},
      {1, 0},
      {kMiB, 0},
      {kMiB + 1, 1},
      {32 * kMiB, 31 * kMiB},
      {32 * kMiB + 31, 31 * kMiB + 31},  // the share rounds down: never less than 1/32 kept
      {64 * kMiB, 62 * kMiB},
      // More than a signed size can say: clamped, never wrapped to a negative room.
      {kMax, std::numeric_limits<std::int64_t>::max()},
      {kMax / 2 + 1, static_cast<std::int64_t>(kMax / 2 + 1 - (kMax / 2 + 1) / 32)},
  };
  for (const auto& [free, want] : cases) {
    EXPECT_EQ(downloadRoom(free), want) << free;
  }
}

TEST(FreeSpace, OfTheFileSystemHoldingTheDirectory) {
  TempDir dir;
  auto free = freeSpace(dir.path().string());
  ASSERT_TRUE(free) << free.error();
  // The amount depends on the machine running the test, so only a non-zero result can be asked
  // for.
  EXPECT_GT(*free, 0U);
  auto missing = freeSpace(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "statvfs " + dir.file("absent") + ": No such file or directory");
}

TEST(UrlProblem, OnlyHttpHttpsAndFtpReachTheDownloader) {
  // The scheme is compared without regard to case, and user information in the URL is no reason to
  // refuse it.
  for (const char* ok : {"http://h/fw.img", "HTTPS://h/fw.img", "ftp://u:p@h/fw.img"}) {
    EXPECT_EQ(urlProblem(ok), "") << ok;
  }
  // A leading "-" is reported before the scheme is looked at. "http:fw.img" counts as having no
  // scheme because "://" is missing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"-O/velm/bin/agent", "the URL begins with \"-\""},
      {"--execute=x", "the URL begins with \"-\""},
      {"file:///etc/shadow", "the URL scheme \"file\" is not http, https or ftp"},
      {"h/fw.img", "the URL names no scheme"},
      {"http:fw.img", "the URL names no scheme"},
      {"", "the URL is empty"},
  };
  for (const auto& [url, want] : refused) {
    EXPECT_EQ(urlProblem(url), want) << url;
  }
}

TEST(LoggableUrl, HidesThePasswordOnly) {
  EXPECT_EQ(loggableUrl("ftp://user:secret@h:21/fw.img"), "ftp://user:***@h:21/fw.img");
  for (const char* same : {"http://h/a:b@c.img", "http://user@h/fw.img", "http://h/fw.img", "-x"}) {
    EXPECT_EQ(loggableUrl(same), same);
  }
}

}  // namespace
}  // namespace fw
