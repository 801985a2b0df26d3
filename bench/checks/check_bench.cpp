// CPU time of one check against a local HTTPS server, for the whole process (the network thread
// included), next to the way checks used to be made: a fresh easy handle run to its end with
// curl_easy_perform, as the curl tool does. Both trust the system's certificate bundle with the
// test authority added, so each pays what a check against the real platform pays for its
// certificate store.
//
//   ./check_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "providers/github.hpp"
#include "support/fake_platform.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"

namespace {

using korvane::test::FakePlatform;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Setup {
  FakePlatform server;
  korvane::test::TempDir dir;
  std::string bundle;
  korvane::Endpoint endpoint;
  korvane::Endpoint closing;  // answers with "Connection: close": every check connects anew

  Setup() {
    server.start();
    const auto answer = korvane::test::Response::json(
        korvane::test::read_fixture("github/notifications_documented.json"));
    server.respond("/notifications", answer);
    auto close = answer;
    close.headers.emplace_back("Connection", "close");
    server.respond("/closing/notifications", close);
    bundle = (dir.path() / "bundle.pem").string();
    std::ofstream out(bundle);
    out << std::ifstream(kSystemBundle).rdbuf() << std::ifstream(server.ca_file()).rdbuf();
    endpoint = server.endpoint("/notifications");
    endpoint.ca_file = bundle;
    closing = server.endpoint("/closing/notifications");
    closing.ca_file = bundle;
  }
};

Setup& setup() {
  static Setup* const shared = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new Setup();
  }();
  return *shared;
}

// Arg 0: the server keeps the connection open, so the next check reuses it; arg 1: it closes
// it, so every check makes a new TLS connection (with the parsed certificate store kept).
void BM_CheckThroughTheNetworkThread(benchmark::State& state) {
  Setup& s = setup();
  const korvane::Endpoint& endpoint = state.range(0) == 0 ? s.endpoint : s.closing;
  for (auto _ : state) {
    auto items = korvane::test::fetch_github_waiting("token", endpoint);
    if (!items) state.SkipWithError(items.error().c_str());
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_CheckThroughTheNetworkThread)
    ->ArgName("new_connection")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same request the old way: a new easy handle each time, libcurl's default certificate
// directory left on, which turns off its cache of the parsed store.
void BM_FreshEasyHandleEachCheck(benchmark::State& state) {
  Setup& s = setup();
  const std::string url = s.endpoint.url;
  for (auto _ : state) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer token");
    headers = curl_slist_append(headers, "Accept: application/vnd.github+json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, s.bundle.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Korvane/0.1");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    auto items = korvane::decode_github(body);
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_FreshEasyHandleEachCheck)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
