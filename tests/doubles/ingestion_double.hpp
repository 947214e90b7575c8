// doubles/ingestion_double: the analytics service's ingestion endpoint.
// Records every batch with its headers and the moment it came, and answers
// the scripted replies in turn (then the default, 200 {"status":1}); a reply
// with a delay past the sender's limit stands for a service that stays
// silent; a held one waits for the test's release.
#pragma once

#include "doubles/http_double.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tessivar::doubles {

struct IngestionReply {
  int status = 200;
  std::string body = R"({"status":1})";
  std::chrono::milliseconds delay{0};
  bool held = false;  // answered once release() is called
};

struct IngestionBatch {
  ReceivedRequest request;
  nlohmann::json events;  // the body as JSON; null when it is none
};

class IngestionDouble {
 public:
  IngestionDouble();
  ~IngestionDouble();
  std::string url() const { return http_.url(""); }  // the base, no path
  std::vector<IngestionBatch> batches() const;
  // Answered one each, in this order, before the default.
  void script(std::vector<IngestionReply> replies);
  // Lets held replies go, those waiting now and any later one.
  void release();

 private:
  mutable std::mutex mu_;
  std::vector<IngestionBatch> batches_;
  std::deque<IngestionReply> scripted_;
  std::condition_variable released_cv_;
  bool released_ = false;
  HttpDouble http_;
};

}  // namespace tessivar::doubles
