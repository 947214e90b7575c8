// doubles/blob_double: the block-blob storage that the library backup
// writes to, on 127.0.0.1. Answers every PUT with a scripted status (201
// unless told), records each request's head and body so tests check the
// headers and the byte count, runs a test's step between receiving a PUT and
// answering it, and can go silent to leave an upload stalled.
#pragma once

#include "doubles/http_double.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::doubles {

class BlobDouble {
 public:
  BlobDouble();

  // "http://127.0.0.1:<port><path>"; a real address carries its signature
  // in the query, so tests add one.
  std::string url(std::string_view path) const { return http_.url(path); }
  std::vector<ReceivedRequest> received() const { return http_.received(); }

  void set_status(int status) { status_ = status; }
  // Runs on the double's thread once a request has been read whole, before
  // it is answered.
  void on_received(std::function<void(const ReceivedRequest&)> step);
  // Bodies are counted, not kept (ReceivedRequest::body_size), for uploads
  // larger than a test should hold.
  void discard_bodies() { http_.discard_bodies(); }
  // From now on a request is read and never answered: nothing moves on
  // the connection until the client gives up or the double stops.
  void stall() { stall_ = true; }

 private:
  std::atomic<int> status_{201};
  std::atomic<bool> stall_{false};
  std::mutex step_mu_;
  std::function<void(const ReceivedRequest&)> step_;
  HttpDouble http_;
};

}  // namespace tessivar::doubles
