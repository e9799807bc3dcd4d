#include "inifile/parse_ini.hpp"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ini.h>

#include "common/thread.hpp"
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

// Kept for the life of the process: settings callbacks may run while it ends. The files are
// shared while someone uses them; the last user's release ends the watch.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<fileDetails>> iniFiler;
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

class fileDetails final : public IniFile {
public:
  explicit fileDetails(std::string name) : fileName(std::move(name)) {}

  // Ends the watch, after the reload it may be doing.
  ~fileDetails() override {
    std::thread thread;
    {
      std::unique_lock guard(lock);
      stopping = true;
      thread = std::move(watchThread);
      if (watcher) {
        watcher->Stop();
      }
    }
    if (thread.joinable()) {
      thread.join();
    }
  }
  fileDetails(const fileDetails&) = delete;
  fileDetails& operator=(const fileDetails&) = delete;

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
  // Called with `lock` held, never by the watch thread.
  common::Error keepWatch() {
    if (watchThread.joinable()) {
      watchThread.join();  // a watch that ended (its file was removed) is gone by now
    }
    auto opened = FileWatch::Open(fileName);
    if (!opened) {
      return opened.error();
    }
    std::shared_ptr<FileWatch> w = std::move(*opened);
    auto started = common::StartThread("ini-watch", [this, w] { follow(*w); });
    if (!started) {
      return started.error().wrap("starting the watch thread");
    }
    watcher = std::move(w);
    watchThread = std::move(*started);
    watch = true;
    return {};
  }

  void follow(FileWatch& w) {
    for (;;) {
      if (auto err = w.Wait()) {
        std::unique_lock guard(lock);
        if (!stopping) {
          logging::Errorf("Stopped watching %s: %v", fileName, err);
        }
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
  bool watch = false;                  // guarded by lock
  bool stopping = false;               // guarded by lock
  std::shared_ptr<FileWatch> watcher;  // guarded by lock
  std::thread watchThread;             // guarded by lock
  Sections cfg;                        // guarded by lock
  std::shared_mutex lock;
};

}  // namespace

common::Result<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  if (const auto found = r.iniFiler.find(fileName); found != r.iniFiler.end()) {
    if (auto file = found->second.lock()) {
      return std::shared_ptr<IniFile>(std::move(file));
    }
  }
  auto file = std::make_shared<fileDetails>(fileName);
  if (auto err = file->load()) {
    return err;
  }
  r.iniFiler.insert_or_assign(fileName, file);
  return std::shared_ptr<IniFile>(std::move(file));
}

}  // namespace inifile
