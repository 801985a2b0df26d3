#include "providers/network.hpp"

#include <pthread.h>

#include <climits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::net {

namespace {

struct Pending {
  CURL* easy;
  Finished finished;
};

class Loop {
 public:
  // Never destroyed: a transfer may still be waiting when the process leaves, and its
  // callback must not meet a loop that is gone.
  static Loop& instance() {
    static Loop* const loop = new Loop();
    return *loop;
  }

  void start(CURL* easy, Finished finished) {
    if (multi_ == nullptr) {
      finished(CURLE_OUT_OF_MEMORY);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({easy, std::move(finished)});
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Loop() : multi_(curl_multi_init()) {
    if (multi_ != nullptr) std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "korvane-net");
    for (;;) {
      add_incoming();
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_done();
      // With nothing in flight there is no time-out to serve: sleep until a request comes.
      long timeout = -1;
      curl_multi_timeout(multi_, &timeout);
      const int wait_ms = timeout < 0 || timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
      if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  void add_incoming() {
    std::vector<Pending> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(incoming_);
    }
    for (Pending& pending : arrived) {
      auto* finished = new Finished(std::move(pending.finished));
      CURLcode set = curl_easy_setopt(pending.easy, CURLOPT_PRIVATE, finished);
      CURLMcode added =
          set == CURLE_OK ? curl_multi_add_handle(multi_, pending.easy) : CURLM_INTERNAL_ERROR;
      if (added != CURLM_OK) {
        deliver(finished, added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
      }
    }
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      Finished* finished = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &finished);
      curl_multi_remove_handle(multi_, easy);
      deliver(finished, result);
    }
  }

  static void deliver(Finished* finished, CURLcode result) {
    // Nothing thrown by a callback may end this thread, which serves every other transfer.
    try {
      (*finished)(result);
    } catch (...) {
    }
    delete finished;
  }

  CURLM* const multi_;
  std::mutex mutex_;
  std::vector<Pending> incoming_;
};

}  // namespace

void start(CURL* easy, Finished finished) { Loop::instance().start(easy, std::move(finished)); }

}  // namespace korvane::net
