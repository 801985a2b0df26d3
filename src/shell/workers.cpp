#include "shell/workers.hpp"

namespace korvane::shell {

struct Workers::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
};

Workers::Workers(unsigned threads) : shared_(std::make_shared<Shared>()) {
  for (unsigned i = 0; i < threads; ++i) {
    // Each thread owns a reference to the queue, so a pool that goes away while a task is
    // still waiting on the network leaves that thread nothing dangling to return to.
    std::thread([shared = shared_] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
          if (shared->stopping) return;
          task = std::move(shared->tasks.front());
          shared->tasks.pop_front();
        }
        task();
      }
    }).detach();
  }
}

Workers::~Workers() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->tasks);
  }
  shared_->wake.notify_all();
}

void Workers::submit(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->tasks.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

}  // namespace korvane::shell
