/*
 * Exercises the settings file through real files in a temporary directory, from opening and
 * look-ups to reloads, callbacks and release. A test writes a file, opens it with openWith,
 * rewrites it and then polls, because the reload happens on the watch thread and nothing hands its
 * completion back to the test. Where a reload is meant to fail and so runs no callback, the
 * captured log is the signal instead. Watches are counted from the process's own /proc entries,
 * which ties the tests to Linux.
 */
#include "inifile/parse_ini.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir_testing.hpp"
#include "common/thread_testing.hpp"
#include "logging/log_capture_testing.hpp"
#include "logging/logger.hpp"

namespace inifile {
namespace {

namespace fs = std::filesystem;

// Gives an empty text when the file cannot be opened, so a descriptor that vanishes while
// watchesOn lists them adds nothing to its count.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using common::testing::TempDir;
using logging::testing::LogCapture;

// Every message of the test run goes to a file, so that a test can wait for a line.
[[maybe_unused]] ::testing::Environment* const logCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("inifile_test"));

// Rewrites the file where it stands: truncated, then written.
void writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Replaces the file by a new one, as editors and atomic writers do.
void replace(const std::string& path, const std::string& text) {
  writeInPlace(path + ".new", text);
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Polls every 2 ms for up to 10 s. The condition is tried before the clock is looked at, so one
// that already holds succeeds at once. It runs on the calling thread and must take whatever lock
// its data needs.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives null after recording a failure, since the fatal ASSERT macros cannot be used in a function
// that returns a value. Callers therefore check for null before going on.
std::shared_ptr<IniFile> openWith(const std::string& path, const std::string& text) {
  writeInPlace(path, text);
  auto file = NewIniFile(path);
  EXPECT_TRUE(file.ok()) << file.error();
  return file.ok() ? *file : nullptr;
}

// The last line has no newline, so opening this text also covers a value that ends with the file.
const char* const kDefaultContent = "[Stats]\nStatsFrequency = 300";

TEST(IniFileTest, LooksUpKeysByTheirExactName) {
  struct Case {
    const char* content;
    const char* section;
    const char* key;
    const char* want;
  };
  // In order: an exact match, a key and then a section in other letter case, an empty value, a
  // missing key, a missing section, and a value whose outer spaces are dropped but whose inner one
  // stays. The last case also repeats the key in a later section, which must not add to the value.
  const Case cases[] = {
      {kDefaultContent, "Stats", "StatsFrequency", "300"},
      {"[Stats]\nstatsfrequency = 60\n", "Stats", "StatsFrequency", "default"},
      {"[stats]\nStatsFrequency = 60\n", "Stats", "StatsFrequency", "default"},
      {"[Stats]\nStatsFrequency =\n", "Stats", "StatsFrequency", "default"},
      {"[Stats]\nOther = 60\n", "Stats", "StatsFrequency", "default"},
      {"[Other]\nStatsFrequency = 60\n", "Stats", "StatsFrequency", "default"},
      {"; agent settings\n[Stats]\n  StatsFrequency  =  60 s  \n[Next]\nStatsFrequency = 1\n",
       "Stats", "StatsFrequency", "60 s"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case gets its own file name, so it starts from a file that nobody has opened before.
    auto file = openWith(dir.file("case" + std::to_string(n++) + ".ini"), c.content);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->ReadKey(c.section, c.key, "default"), c.want);
  }
}

TEST(IniFileTest, FollowsRewritesWithoutReopening) {
  struct Writer {
    const char* name;
    void (*write)(const std::string&, const std::string&);
  };
  TempDir dir;
  for (const Writer& w : {Writer{"in place", writeInPlace}, Writer{"by rename", replace}}) {
    SCOPED_TRACE(w.name);
    const std::string path = dir.file(std::string(w.name) + ".ini");
    auto file = openWith(path, kDefaultContent);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ReadKey("Stats", "StatsFrequency", "0"), "300");

    w.write(path, "[Stats]\nStatsFrequency = 60\n");
    // The old value may still be given for a while after the write, so the look-up is repeated
    // until the new one appears.
    EXPECT_TRUE(eventually([&] { return file->ReadKey("Stats", "StatsFrequency", "0") == "60"; }));
    // The watch must now be on the file the name refers to, not on the one it replaced.
    writeInPlace(path, "[Stats]\nStatsFrequency = 30\n");
    EXPECT_TRUE(eventually([&] { return file->ReadKey("Stats", "StatsFrequency", "0") == "30"; }));
  }
}

// How many inotify watches of this process are on the file at `path`.
int watchesOn(const std::string& path) {
  struct stat st {};
  // No expected count is negative, so a path that cannot be examined fails the comparison in the
  // caller.
  if (stat(path.c_str(), &st) != 0) {
    return -1;
  }
  // The kernel lists each watch on a line with the inode in hexadecimal. The spaces on both sides
  // keep inode 1a from matching 1a2b.
  std::ostringstream ino;
  ino << " ino:" << std::hex << st.st_ino << ' ';
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::istringstream info(readAll(entry.path().string()));
    for (std::string line; std::getline(info, line);) {
      // The space added to the line lets the inode match even as the last field.
      if (line.starts_with("inotify ") && (line + ' ').find(ino.str()) != std::string::npos) {
        ++n;
      }
    }
  }
  return n;
}

// The number of threads called `name` once it is `want`, or after 2 s (a thread takes its
// name once it runs).
int awaitThreadsNamed(const std::string& name, int want) {
  int n = common::testing::ThreadsNamed(name);
  for (int i = 0; i < 200 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = common::testing::ThreadsNamed(name);
  }
  // The last count is returned even when it is not the wanted one, so the caller's EXPECT_EQ can
  // print it.
  return n;
}

TEST(IniFileTest, SameNameGivesSameObjectAndOneWatch) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  // Taken before the file is opened, so the later expectations count only the thread this test
  // adds.
  const int watchThreads = common::testing::ThreadsNamed("ini-watch");
  auto first = openWith(path, kDefaultContent);
  ASSERT_NE(first, nullptr);

  auto second = NewIniFile(path);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->get(), first.get());
  EXPECT_EQ(watchesOn(path), 1);
  EXPECT_EQ(awaitThreadsNamed("ini-watch", watchThreads + 1), watchThreads + 1);

  // The last user's release ends the watch and its thread; the name then gives a new file.
  first.reset();
  // `second` still owns the object, so releasing `first` must leave the watch in place.
  EXPECT_EQ(watchesOn(path), 1);
  // Storing an error drops the pointer held in the result, which was the last one to the object.
  second = common::Error("released");
  EXPECT_EQ(awaitThreadsNamed("ini-watch", watchThreads), watchThreads);
  EXPECT_EQ(watchesOn(path), 0);
  auto again = NewIniFile(path);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(watchesOn(path), 1);
}

TEST(IniFileTest, CallbacksRunInRegistrationOrderOnNewContent) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  auto file = openWith(path, kDefaultContent);
  // A second open file shows that callbacks belong to one file name and do not run for another's
  // reload.
  auto other = openWith(dir.file("other.ini"), kDefaultContent);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);

  struct Calls {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> seen;
  };
  // Shared with the callbacks, because the registry keeps those for the life of the process,
  // beyond this test's locals.
  auto calls = std::make_shared<Calls>();
  for (int id = 0; id < 3; ++id) {
    // The file is captured as a plain pointer: a shared one would stay in the registry with the
    // callback and keep the file open for ever.
    file->Register([calls, id, f = file.get()] {
      const std::string value = f->ReadKey("Stats", "StatsFrequency", "0");
      std::lock_guard guard(calls->mutex);
      calls->seen.emplace_back(id, value);
    });
  }
  auto otherCalls = std::make_shared<std::atomic<int>>(0);
  other->Register([otherCalls] { ++*otherCalls; });

  replace(path, "[Stats]\nStatsFrequency = 60\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(calls->mutex);
    return calls->seen.size() >= 3;
  }));
  // Declared last and so released first. Destroying `file` joins the watch thread, which could
  // otherwise be waiting for this mutex in a callback.
  std::lock_guard guard(calls->mutex);
  // One replacement may cause more than one reload, so the ids may repeat as 0, 1, 2, 0, and so
  // on; call 4 must have id 1.
  for (std::size_t i = 0; i < calls->seen.size(); ++i) {
    EXPECT_EQ(calls->seen[i].first, static_cast<int>(i % 3)) << "call " << i;
    EXPECT_EQ(calls->seen[i].second, "60") << "call " << i;
  }
  EXPECT_EQ(*otherCalls, 0);
}

TEST(IniFileTest, FailedReloadKeepsPreviousContent) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  auto file = openWith(path, kDefaultContent);
  ASSERT_NE(file, nullptr);
  auto calls = std::make_shared<std::atomic<int>>(0);
  file->Register([calls] { ++*calls; });

  // The parser reports the bad line after storing the good one before it.
  replace(path, "[Stats]\nStatsFrequency = 60\nnot a setting\n");
  // A failed reload runs no callback, so its log line is the only sign that it has happened.
  ASSERT_TRUE(eventually([&] {
    return LogCapture::Text().find("Unable to load the file " + path) != std::string::npos;
  }));
  // The 60 was parsed into a separate map that was thrown away with the error, so it must not show
  // here.
  EXPECT_EQ(file->ReadKey("Stats", "StatsFrequency", "0"), "300");
  EXPECT_EQ(*calls, 0);

  replace(path, "[Stats]\nStatsFrequency = 45\n");
  ASSERT_TRUE(eventually([&] { return *calls > 0; }));
  EXPECT_EQ(file->ReadKey("Stats", "StatsFrequency", "0"), "45");
}

TEST(IniFileTest, OpenFailsWithTheFileName) {
  TempDir dir;
  const std::string missing = dir.file("missing.ini");
  auto absent = NewIniFile(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text(), "Unable to load the file " + missing);

  const std::string path = dir.file("broken.ini");
  writeInPlace(path, "[Stats\nStatsFrequency = 60\n");
  auto broken = NewIniFile(path);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), "Unable to load the file " + path);

  // A failed open is not remembered: the name opens once the file is right.
  auto fixed = openWith(path, "[Stats]\nStatsFrequency = 60\n");
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->ReadKey("Stats", "StatsFrequency", "0"), "60");
}

TEST(IniFileTest, LookUpsWhileTheFileIsRewritten) {
  TempDir dir;
  const std::string path = dir.file("settings.ini");
  auto file = openWith(path, "[Stats]\nStatsFrequency = 0\n");
  ASSERT_NE(file, nullptr);
  constexpr int kRewrites = 100;
  // Converting to a number and back rejects anything but a plain decimal from 0 to 100: "-"
  // becomes "0", and a doubled value such as "60\n60" becomes "60". The default "-" thus exposes a
  // key that was missing for a moment.
  auto valid = [](const std::string& v) {
    const int n = std::atoi(v.c_str());
    return std::to_string(n) == v && n >= 0 && n <= kRewrites;
  };
  // Owned by the callback too: it may still run on the watch thread after the test.
  auto invalid = std::make_shared<std::atomic<int>>(0);
  file->Register([invalid, valid, f = file.get()] {
    if (!valid(f->ReadKey("Stats", "StatsFrequency", "-"))) {
      ++*invalid;
    }
  });

  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (!valid(file->ReadKey("Stats", "StatsFrequency", "-"))) {
          ++*invalid;
        }
      }
    });
  }
  for (int i = 1; i <= kRewrites; ++i) {
    replace(path, "[Stats]\nStatsFrequency = " + std::to_string(i) + "\n");
  }
  // Quick replacements may be merged into one reload, so only the last value is sure to appear.
  // EXPECT rather than ASSERT lets the test go on to join the readers, as destroying a joinable
  // thread ends the process.
  EXPECT_TRUE(eventually(
      [&] { return file->ReadKey("Stats", "StatsFrequency", "-") == std::to_string(kRewrites); }));
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(*invalid, 0);
}

}  // namespace
}  // namespace inifile
