#pragma once

#include <curl/curl.h>

#include <functional>

namespace korvane::net {

using Finished = std::function<void(CURLcode result)>;

// Runs the transfer of `easy` on the process's one network thread, which waits for every
// transfer at once without a thread of its own for each, and calls `finished` there with
// libcurl's result once it has ended. The caller keeps `easy` alive until then and does not
// touch it meanwhile; `finished` may hand it back here at once (the next hop of a redirect).
//
// All transfers share one libcurl multi handle, and with it the connection cache and the parsed
// certificate store, so that a check does not pay for a new TLS set-up from scratch.
void start(CURL* easy, Finished finished);

}  // namespace korvane::net
