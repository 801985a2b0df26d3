#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "providers/github.hpp"
#include "providers/gitlab.hpp"

namespace korvane::test {

// Waits on the calling thread for the one outcome that `start` hands to the completion it is
// given, from whatever thread that arrives on.
template <typename T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
  // Shared, since the answering thread may still be inside set_value when this one wakes.
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> arrived = answer->get_future();
  start([answer](T outcome) { answer->set_value(std::move(outcome)); });
  return arrived.get();
}

inline Items fetch_github_waiting(const std::string& token, const Endpoint& endpoint) {
  return wait_for<Items>([&](ItemsDone done) { fetch_github(token, std::move(done), endpoint); });
}

inline Items fetch_gitlab_waiting(const std::string& token, const Endpoint& endpoint) {
  return wait_for<Items>([&](ItemsDone done) { fetch_gitlab(token, std::move(done), endpoint); });
}

}  // namespace korvane::test
