#include "common/guarded.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A value whose destructor reads the Guarded that held it, from another thread: that read
// finishes only if the lock is no longer held while the old value goes away.
struct ReadsBackWhenReleased {
  Guarded<std::shared_ptr<ReadsBackWhenReleased>>* owner = nullptr;
  std::thread* reader = nullptr;
  bool* read_finished = nullptr;

  ~ReadsBackWhenReleased() {
    if (owner == nullptr) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    *reader = std::thread([owner = owner, done] {
      (void)owner->get();
      done->set_value();
    });
    *read_finished = finished.wait_for(10s) == std::future_status::ready;
  }
};

TEST(Guarded, OldValueIsReleasedOutsideTheLock) {
  Guarded<std::shared_ptr<ReadsBackWhenReleased>> guarded;
  std::thread reader;
  bool read_finished = false;
  auto value = std::make_shared<ReadsBackWhenReleased>();
  value->owner = &guarded;
  value->reader = &reader;
  value->read_finished = &read_finished;
  guarded.set(std::move(value));

  guarded.set(nullptr);
  ASSERT_TRUE(reader.joinable());
  reader.join();
  EXPECT_TRUE(read_finished);
}

TEST(Guarded, ReadersNeverSeeAHalfWrittenValue) {
  // Every value written is one number repeated; a copy torn by a write would mix two. An array
  // is copied and swapped element by element, which leaves a wide window for that.
  using Block = std::array<std::uint32_t, 512>;
  auto block_of = [](std::uint32_t n) {
    Block block;
    block.fill(n);
    return block;
  };
  Guarded<Block> guarded(block_of(0));
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      ++reading;
      while (!stop.load()) {
        const Block seen = guarded.get();
        if (std::adjacent_find(seen.begin(), seen.end(), std::not_equal_to<>()) != seen.end()) {
          ++torn;
        }
      }
    });
  }
  while (reading.load() < 2) std::this_thread::yield();
  for (std::uint32_t round = 1; round <= 200000; ++round) guarded.set(block_of(round));
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace korvane
