#include "inifile/parse_ini.hpp"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <ini.h>

#include "inifile/file_watch.hpp"
#include "logging/logger.hpp"

namespace inifile {
namespace {

// Section name -> key -> value, names as written in the file.
using Sections = std::map<std::string, std::map<std::string, std::string>>;

int storeEntry(void* user, const char* section, const char* name, const char* value) {
  if (name == nullptr) {
    return 1;
  }
  // The parser is C: nothing may unwind through it.
  try {
    // A key given again, or continued on an indented line, adds a line to its value.
    std::string& stored = (*static_cast<Sections*>(user))[section][name];
    if (!stored.empty()) {
      stored += '\n';
    }
    stored += value;
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

common::Result<Sections> parseFile(const std::string& fileName) {
  Sections content;
  // Non-zero: the file could not be opened, or the line of the first syntax error.
  if (ini_parse(fileName.c_str(), storeEntry, &content) != 0) {
    return common::Error("Unable to load the file " + fileName);
  }
  return content;
}

class fileDetails;

// Kept for the life of the process: watch threads may still be running when it ends.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<fileDetails>> iniFiler;
  std::map<std::string, std::vector<std::function<void()>>> updaters;
};

Registry& registry() {
  static auto* const r = new Registry();
  return *r;
}

void update(const std::string& fileName) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard guard(registry().mutex);
    if (const auto found = registry().updaters.find(fileName); found != registry().updaters.end()) {
      callbacks = found->second;
    }
  }
  for (const auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      logging::Errorf("Settings update for %s failed: %s", fileName, e.what());
    }
  }
}

class fileDetails final : public IniFile, public std::enable_shared_from_this<fileDetails> {
public:
  explicit fileDetails(std::string name) : fileName(std::move(name)) {}

  std::string ReadKey(const std::string& section, const std::string& key,
                      const std::string& defaultVal) override {
    std::shared_lock guard(lock);
    const auto s = cfg.find(section);
    if (s == cfg.end()) {
      return defaultVal;
    }
    const auto k = s->second.find(key);
    if (k == s->second.end() || k->second.empty()) {
      return defaultVal;
    }
    return k->second;
  }

  void Register(std::function<void()> callback) override {
    std::lock_guard guard(registry().mutex);
    registry().updaters[fileName].push_back(std::move(callback));
  }

  // Replaces the content with the file's; on failure the content stays as it was.
  common::Error load() {
    std::unique_lock guard(lock);
    auto content = parseFile(fileName);
    if (!content) {
      return content.error();
    }
    if (!watch) {
      if (auto err = keepWatch()) {
        logging::Warningf("Changes to %s will not be followed: %v", fileName, err);
      } else if (auto again = parseFile(fileName)) {
        // A write between the first read and the start of the watch would go unseen.
        content = std::move(again);
      }
    }
    cfg = std::move(*content);
    return {};
  }

private:
  common::Error keepWatch() {
    auto watcher = FileWatch::Open(fileName);
    if (!watcher) {
      return watcher.error();
    }
    try {
      std::thread([self = shared_from_this(), w = std::move(*watcher)] {
        self->follow(*w);
      }).detach();
    } catch (const std::system_error& e) {
      return common::Error(std::string("starting the watch thread: ") + e.what());
    }
    watch = true;
    return {};
  }

  void follow(FileWatch& watcher) {
    for (;;) {
      if (auto err = watcher.Wait()) {
        logging::Errorf("Stopped watching %s: %v", fileName, err);
        std::unique_lock guard(lock);
        watch = false;
        return;
      }
      if (auto err = load()) {
        logging::Errorf("%v", err);
        continue;
      }
      logging::Debugf("Reloaded settings from %s", fileName);
      update(fileName);
    }
  }

  const std::string fileName;
  bool watch = false;  // guarded by lock
  Sections cfg;        // guarded by lock
  std::shared_mutex lock;
};

}  // namespace

common::Result<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  if (const auto found = r.iniFiler.find(fileName); found != r.iniFiler.end()) {
    return std::shared_ptr<IniFile>(found->second);
  }
  auto file = std::make_shared<fileDetails>(fileName);
  if (auto err = file->load()) {
    return err;
  }
  r.iniFiler.emplace(fileName, file);
  return std::shared_ptr<IniFile>(std::move(file));
}

}  // namespace inifile
