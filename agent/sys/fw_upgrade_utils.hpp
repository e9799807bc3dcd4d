#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace fw {

// Where the device's upgrade process picks up a new image at its next start (a device path).
inline constexpr std::string_view kFirmwareImagePath = "/velm/zrm58fwimage.img";
// The downloader (a device path).
inline constexpr std::string_view kWgetPath = "/usr/bin/wget";

// The name wget gives the download: the URL's last piece after "/" (empty when it ends in
// "/"). An empty URL is an error.
common::Result<std::string> getFileName(std::string_view url);

// The images in `firmwareLocation`: every match of "(\S*.img)" in its entry names, sorted and
// joined with spaces ("a.img.bak" yields "a.img").
common::Result<std::vector<std::string>> getExistingFwFiles(const std::string& firmwareLocation);

// Removes every image getExistingFwFiles finds in `firmwareLocation`; stops at the first
// failure.
common::Error removeOldFirmwareImage(const std::string& firmwareLocation);

// Compares the file with the expected digest (32 lower-case hexadecimal digits, exact text;
// empty: not compared) and size in bytes (-1: not compared).
common::Error verifyMd5AndSize(const std::string& filePath, const std::string& expectedMD5,
                               std::int64_t fileSize);

// The MD5 digest of the file's content as 32 lower-case hexadecimal digits.
common::Result<std::string> md5Hex(const std::string& filePath);

// The expected size from the request's "downloadSize" text: a decimal integer, 0 otherwise.
std::int64_t parseDownloadSize(std::string_view text);

// Space kept free on the working directory's file system while an image downloads: 1/32 of
// the free space (the file system's own bookkeeping for the file, with room to spare), and at
// least 1 MiB (the agent's logs and files meanwhile).
inline constexpr std::uint64_t kMinSpaceReserve = 1024 * 1024;
inline constexpr std::uint64_t kSpaceReserveShare = 32;

// The largest download that leaves the reserve free, given `freeBytes` free.
std::int64_t downloadRoom(std::uint64_t freeBytes);

// The bytes an unprivileged writer may still use on the file system holding `dir`.
common::Result<std::uint64_t> freeSpace(const std::string& dir);

// Why the URL must not be handed to the downloader (it takes other schemes, and options, from
// the same argument); empty when it may.
std::string urlProblem(std::string_view url);

// The URL for log lines: a password in its user information is replaced by "***".
std::string loggableUrl(std::string_view url);

}  // namespace fw
