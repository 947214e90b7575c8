#include "doubles/ingestion_double.hpp"

#include "json/value.hpp"

#include <thread>
#include <utility>

namespace tessivar::doubles {

IngestionDouble::IngestionDouble()
    : http_([this](const ReceivedRequest& req, Connection& c) {
        IngestionReply reply;
        {
          std::lock_guard lock(mu_);
          auto parsed = json::parse(req.body);
          batches_.push_back(IngestionBatch{req, parsed ? std::move(*parsed) : nlohmann::json(nullptr)});
          if (!scripted_.empty()) {
            reply = std::move(scripted_.front());
            scripted_.pop_front();
          }
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        c.reply(reply.status, reply.body, {{"Content-Type", "application/json"}});
      }) {}

std::vector<IngestionBatch> IngestionDouble::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

void IngestionDouble::script(std::vector<IngestionReply> replies) {
  std::lock_guard lock(mu_);
  scripted_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

}  // namespace tessivar::doubles
