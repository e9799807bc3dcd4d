#pragma once

#include <string>
#include <string_view>

namespace api {

// An answer of the local API, independent of the HTTP machinery that carries it.
struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  bool noSniff = false;  // adds "X-Content-Type-Options: nosniff"
};

// The answer to a request for `target` (origin or absolute form); every method is answered
// alike.
Reply Route(std::string_view target);

}  // namespace api
