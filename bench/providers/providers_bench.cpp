/*
 * Times turning GitHub and GitLab answers into notification items, and turning items back into
 * JSON. The fixture records are multiplied into a body of the requested size before the timed loop
 * starts, so reading files and building JSON stay out of the measurement. Both decode benchmarks
 * pass their body and decoder to one shared loop, while the encode benchmark first decodes a
 * GitHub body to get its items.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "providers/notification_item.hpp"

namespace korvane {
namespace {

nlohmann::ordered_json load_fixture(const char* relative) {
  // The ordered JSON type keeps each record's keys in the fixture's order when it is dumped; the
  // default type would sort them.
  std::ifstream in(std::string(KORVANE_FIXTURES_DIR) + "/" + relative);
  if (!in) throw std::runtime_error(std::string("cannot read fixture ") + relative);
  return nlohmann::ordered_json::parse(in);
}

// An answer of `count` records, cycling through the realistic fixture records with fresh ids,
// written compactly as the platforms send it.
std::string github_answer(std::size_t count) {
  auto sample = load_fixture("github/notifications.json");
  auto out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) {
    // Copies the record, so the sample stays as loaded. With 3 fixture records, i = 4 takes record
    // 1. The fixture must hold at least one record.
    auto thread = sample[i % sample.size()];
    thread["id"] = std::to_string(20000000000 + i);
    out.push_back(std::move(thread));
  }
  return out.dump();
}

std::string gitlab_answer(std::size_t count) {
  auto sample = load_fixture("gitlab/todos.json");
  auto out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) {
    auto todo = sample[i % sample.size()];
    // The id is a number here and a string in the GitHub answer; i = 3 gives 900003.
    todo["id"] = 900000 + i;
    out.push_back(std::move(todo));
  }
  return out.dump();
}

template <class Decode>
void run_decode(benchmark::State& state, const std::string& body, Decode decode) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto items = decode(body);
    // A decoder that drops records would look faster than it is, so a wrong count ends the run as
    // an error.
    if (!items.ok() || items.value().size() != count) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_DecodeGithub(benchmark::State& state) {
  run_decode(state, github_answer(static_cast<std::size_t>(state.range(0))), &decode_github);
}
BENCHMARK(BM_DecodeGithub)->Arg(50)->Arg(1000);

void BM_DecodeGitlab(benchmark::State& state) {
  run_decode(state, gitlab_answer(static_cast<std::size_t>(state.range(0))), &decode_gitlab);
}
BENCHMARK(BM_DecodeGitlab)->Arg(20)->Arg(1000);

void BM_EncodeItems(benchmark::State& state) {
  auto decoded = decode_github(github_answer(static_cast<std::size_t>(state.range(0))));
  if (!decoded.ok()) {
    state.SkipWithError(decoded.error().c_str());
    return;
  }
  const std::vector<NotificationItem>& items = decoded.value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = to_json(items);
    // The encoded size is known only after encoding; the items don't change, so each pass gives
    // the same size.
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeItems)->Arg(1000);

}  // namespace
}  // namespace korvane
