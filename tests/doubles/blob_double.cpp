/*
 * Answers a request with the scripted status after running the test's step, or, once stalled,
 * holds it for about 30 seconds at most (1500 waits of 20 ms) and closes without a reply.
 */
#include "doubles/blob_double.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace tessivar::doubles {

BlobDouble::BlobDouble()
    : http_([this](const ReceivedRequest& req, Connection& c) {
        std::function<void(const ReceivedRequest&)> step;
        {
          std::lock_guard lock(step_mu_);
          // Copied so the step runs with the lock released; a step that calls on_received would
          // otherwise deadlock.
          step = step_;
        }
        if (step) step(req);
        if (stall_) {
          // Bounded, so a client that never gives up cannot hold a test.
          for (int i = 0; i < 1500 && !c.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          c.close_after();
          return;
        }
        c.reply(status_.load(), "");
      }) {}

void BlobDouble::on_received(std::function<void(const ReceivedRequest&)> step) {
  std::lock_guard lock(step_mu_);
  step_ = std::move(step);
}

}  // namespace tessivar::doubles
