#pragma once

#include <string>

namespace korvane {

// Where a platform client sends its one request. The application always uses the fixed public
// addresses; tests point the clients at a local server with its own certificate authority.
struct Endpoint {
  std::string url;      // full URL including path and query
  std::string ca_file;  // PEM bundle to trust; empty for the system store
};

}  // namespace korvane
