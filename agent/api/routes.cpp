#include "api/routes.hpp"

#include <boost/url/parse.hpp>

#include "api/agent_info.hpp"
#include "common/device_path.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"
#include "logging/logger.hpp"

namespace api {
namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The decoded path of a request target. A target that is no URI reference still gets an
// answer: its text before the query.
std::string targetPath(std::string_view target) {
  const auto url = boost::urls::parse_uri_reference(target);
  if (url) {
    return url->path();
  }
  return std::string(target.substr(0, target.find('?')));
}

Reply status() {
  AgentFileInfo info;
  // A failed read is logged; the answer then holds what was read, all null at worst.
  info.GetActivationStatus();
  return {200, std::string(kJsonType), EncodeCompact(info), false};
}

Reply logs() {
  std::string logsText;
  std::string errorText;
  if (auto text = common::ReadFile(common::DevicePath("/velm/logs/messages"))) {
    logsText = std::move(*text);
  } else {
    errorText = text.error().text();
    logging::Errorf("Failed to read logs: %v", text.error());
  }
  std::string body = "{\"logs\":";
  common::AppendJsonString(body, logsText);
  body += ",\"stderr\":";
  common::AppendJsonString(body, errorText);
  body += '}';
  return {200, std::string(kJsonType), std::move(body), false};
}

}  // namespace

Reply Route(std::string_view target) {
  const std::string path = targetPath(target);
  if (path == "/status") {
    return status();
  }
  if (path == "/logs") {
    return logs();
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n", true};
}

}  // namespace api
