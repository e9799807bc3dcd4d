#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace inifile {

// An INI settings file kept in memory and reloaded whenever the file is written or replaced.
// Section and key names are compared with their letter case. A file deleted and not put back
// at once is no longer followed; look-ups keep its last content.
//
// When a reload fails (the file became unreadable or has a syntax error), the failure is
// logged and look-ups keep giving the content of the last successful load: a half-finished
// edit should not silently put every setting back to its default. The callbacks are not run
// then, since nothing they could read has changed; they run again after the next good load.
class IniFile {
public:
  virtual ~IniFile() = default;

  // The value of `key` in `section`; `defaultVal` when the section or the key is missing or
  // the value is empty. Safe from any thread, also while the file reloads.
  virtual std::string ReadKey(const std::string& section, const std::string& key,
                              const std::string& defaultVal) = 0;

  // Adds a callback run after every successful reload, in the order of registration, on the
  // file's watch thread and with no lock held (it may call ReadKey).
  virtual void Register(std::function<void()> callback) = 0;
};

// Opens and loads `fileName` and starts watching it. Opening the same name again gives the
// same object. Fails with "Unable to load the file <name>" when the file cannot be read or
// parsed; a watch that cannot be started only means changes are not followed.
common::Result<std::shared_ptr<IniFile>> NewIniFile(const std::string& fileName);

}  // namespace inifile
