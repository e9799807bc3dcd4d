/*
 * Builds the agent's settings from the environment and the command line, driven by one table that
 * ties an option's name to its variable, value kind, help text and field. Environment values are
 * applied first and arguments second, so an argument overrides a variable and a variable overrides
 * the default. Parsing stops at the first error or help request and returns a message with an exit
 * status. The usage text comes from the same table, so a new row appears in parsing and help
 * together.
 */
#include "main/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

namespace agent {
namespace {

enum class Kind { Text, Switch, Integer, Float };

struct OptionDef {
  const char* name;
  const char* envVar;  // nullptr: command line only
  Kind kind;
  const char* help;
  // A pointer to member lets one table serve every Options object. The type held must match kind,
  // because the code picks it by kind and std::get throws std::bad_variant_access on a mismatch.
  std::variant<std::string Options::*, bool Options::*, std::int64_t Options::*, double Options::*>
      field;
};

const std::vector<OptionDef>& optionTable() {
  // Built on the first call and not changed afterwards, so pointers to its rows stay valid while
  // options are parsed and printed.
  static const std::vector<OptionDef> table = {
      {"sn", "SERIAL_NUMBER", Kind::Text,
       "serial number. If not specified the eth0 MAC Address is used", &Options::sn},
      {"db", "AGENT_DB", Kind::Text, "path to database file", &Options::db},
      {"url", "AGENT_SERVER_URL", Kind::Text, "gateway URL", &Options::url},
      {"cert", "AGENT_TLS_CERT", Kind::Text, "path to TLS certificate file in PEM format",
       &Options::cert},
      {"latitude", "LATITUDE", Kind::Float, "GPS Latitude", &Options::latitude},
      {"longitude", "LONGITUDE", Kind::Float, "GPS Longitude", &Options::longitude},
      {"tenant", "TENANT_ID", Kind::Text, "the owner (account) ID for the device",
       &Options::tenant},
      {"api", "API", Kind::Text, "API address", &Options::api},
      {"insecure", "INSECURE", Kind::Switch, "Skip TLS check if set to true", &Options::insecure},
      {"ini", "INI_FILE", Kind::Text, "initialization file", &Options::ini},
      {"version", nullptr, Kind::Switch, "Agent Version Information", &Options::version},
      {"tunnel-interface-port", "TUNNEL_PORT_FOR_DEVICES", Kind::Text,
       "port to be used for tunneling", &Options::tunnelInterfacePort},
      {"bridge-config-port", "BRIDGE_CONFIG_PORT", Kind::Integer,
       "port to be used for tunnel bridge configuration", &Options::bridgeConfigPort},
      {"logstdout", "LOG_STDOUT", Kind::Switch, "to log everything on std out",
       &Options::logstdout},
  };
  return table;
}

// Only these exact spellings count: "True" is accepted, while "tRUE" and "yes" give no value.
std::optional<bool> parseSwitch(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      return false;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseInteger(const std::string& s) {
  // Refused up front: with no digits to read, strtoll can leave end on the terminator, and the
  // empty text would pass as 0.
  if (s.empty()) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts the 0x and leading-0 forms as well as decimal.
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // Rejects out-of-range numbers and trailing text. "0x1F" gives 31 and "010" gives 8, but "08"
  // stops at the 8 and is refused, as is "80a".
  if (errno != 0 || *end != '\0') {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::optional<double> parseFloat(const std::string& s) {
  if (s.empty()) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (errno == ERANGE || *end != '\0') {
    return std::nullopt;
  }
  return v;
}

// Stores `value` in the option's field. From the environment a value that does not parse
// gives false or 0; from the command line it is an error (false is returned).
bool assign(Options& o, const OptionDef& def, const std::string& value, bool fromEnv) {
  switch (def.kind) {
  case Kind::Text: o.*std::get<std::string Options::*>(def.field) = value; return true;
  case Kind::Switch: {
    const auto v = parseSwitch(value);
    if (!v && !fromEnv) {
      return false;
    }
    // An unreadable environment value overwrites the field's default with false, as the numeric
    // kinds do with 0; it does not leave the default in place.
    o.*std::get<bool Options::*>(def.field) = v.value_or(false);
    return true;
  }
  case Kind::Integer: {
    const auto v = parseInteger(value);
    if (!v && !fromEnv) {
      return false;
    }
    o.*std::get<std::int64_t Options::*>(def.field) = v.value_or(0);
    return true;
  }
  case Kind::Float: {
    const auto v = parseFloat(value);
    if (!v && !fromEnv) {
      return false;
    }
    o.*std::get<double Options::*>(def.field) = v.value_or(0);
    return true;
  }
  }
  return false;
}

// Records that the value came from outside, even if it equals the default. Just these two options
// have such a flag.
void markGiven(Options& o, const OptionDef& def) {
  const std::string name = def.name;
  if (name == "api") {
    o.apiIsDefault = false;
  } else if (name == "ini") {
    o.iniIsDefault = false;
  }
}

const OptionDef* findOption(const std::string& name) {
  for (const auto& def : optionTable()) {
    if (name == def.name) {
      return &def;
    }
  }
  return nullptr;
}

// Keeps the options parsed so far in the result, with the error text placed above the usage.
ParsedOptions fail(ParsedOptions out, const std::string& error) {
  out.exitStatus = 2;
  out.message = error + "\n" + Usage();
  return out;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): start-up only
    // A variable set to nothing counts as unset, so it neither replaces a default nor marks the
    // option as given.
    if (v == nullptr || *v == '\0') {
      return std::nullopt;
    }
    return std::string(v);
  };
}

ParsedOptions ParseOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  ParsedOptions out;
  Options& o = out.options;
  for (const auto& def : optionTable()) {
    if (def.envVar == nullptr) {
      continue;
    }
    if (auto value = env(def.envVar)) {
      // The result can be ignored: with fromEnv set, the four kinds all return true.
      assign(o, def, *value, true);
      markGiven(o, def);
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      break;
    }
    // A lone "-" is too short to be an option and ends the scan too. Whatever follows is not
    // looked at.
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // the first argument that is not an option ends the options
    }
    // One dash or two mean the same: "-db" and "--db" both give "db".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--url=a=b" gives the name "url" and the value "a=b".
    // "--db=" gives a present but empty value.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.message = Usage();
      return out;
    }
    const OptionDef* def = findOption(name);
    // A third dash stays in the name, so "---db" is refused, as is "--=x" with its empty name.
    if (def == nullptr || name.empty() || name[0] == '-') {
      return fail(out, "flag provided but not defined: -" + name);
    }
    if (!value) {
      // A switch never takes the next argument: "--insecure false" sets true, and "false" then
      // ends the scan. Turning one off needs "--insecure=false".
      if (def->kind == Kind::Switch) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // Taken even when it begins with a dash, so "--latitude -12.5" works. The increment keeps
        // the loop from reading it again as an option.
        value = args[++i];
      } else {
        return fail(out, "flag needs an argument: -" + name);
      }
    }
    if (!assign(o, *def, *value, false)) {
      return fail(out, "invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    }
    markGiven(o, *def);
  }
  return out;
}

std::string Usage() {
  std::vector<const OptionDef*> sorted;
  for (const auto& def : optionTable()) {
    sorted.push_back(&def);
  }
  // Sorts pointers by name, which leaves the table's own order alone.
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) {
    return std::string(a->name) < std::string(b->name);
  });
  // A fresh object supplies the defaults shown, so the help cannot drift from the struct. Empty
  // texts, floats and switches show no default, while an integer shows its own even when it is 0.
  const Options defaults;
  std::string out = "Usage of Tarnwick:\n";
  for (const OptionDef* def : sorted) {
    out += "  --" + std::string(def->name);
    std::string shownDefault;
    switch (def->kind) {
    case Kind::Text:
      out += " string";
      if (const auto& v = defaults.*std::get<std::string Options::*>(def->field); !v.empty()) {
        shownDefault = "\"" + v + "\"";
      }
      break;
    case Kind::Integer:
      out += " int";
      shownDefault = std::to_string(defaults.*std::get<std::int64_t Options::*>(def->field));
      break;
    case Kind::Float: out += " float"; break;
    case Kind::Switch: break;
    }
    out += "\n        " + std::string(def->help);
    if (!shownDefault.empty()) {
      out += " (default " + shownDefault + ")";
    }
    if (def->envVar != nullptr) {
      out += " [$" + std::string(def->envVar) + "]";
    }
    out += "\n";
  }
  return out;
}

}  // namespace agent
