/*
 * Records each batch as it comes and then answers it with the next scripted reply, or the default
 * once none is left; a reply marked held waits until release() is called.
 */
#include "doubles/ingestion_double.hpp"

#include "json/value.hpp"

#include <thread>
#include <utility>

namespace tessivar::doubles {

IngestionDouble::IngestionDouble()
    : http_([this](const ReceivedRequest& req, Connection& c) {
        IngestionReply reply;
        {
          // Recorded before any hold or delay, so batches() shows a batch whose answer is still
          // pending.
          std::lock_guard lock(mu_);
          auto parsed = json::parse(req.body);
          batches_.push_back(IngestionBatch{req, parsed ? std::move(*parsed) : nlohmann::json(nullptr)});
          if (!scripted_.empty()) {
            reply = std::move(scripted_.front());
            scripted_.pop_front();
          }
        }
        if (reply.held) {
          std::unique_lock lock(mu_);
          // The wait gives up the mutex, so release() can set the flag; the flag never goes back,
          // so later held replies pass at once.
          released_cv_.wait(lock, [this] { return released_; });
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        c.reply(reply.status, reply.body, {{"Content-Type", "application/json"}});
      }) {}

// A held answer must not keep the server from stopping.
IngestionDouble::~IngestionDouble() { release(); }

void IngestionDouble::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<IngestionBatch> IngestionDouble::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

void IngestionDouble::script(std::vector<IngestionReply> replies) {
  std::lock_guard lock(mu_);
  scripted_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

}  // namespace tessivar::doubles
