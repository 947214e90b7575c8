// net/curl_engine: the one curl-multi thread behind every HttpClient. A
// Transfer is one easy handle; the thread reports its head, body chunks and
// completion into the Transfer's channel. Internal to net/.
#pragma once

#include "net/http_client.hpp"

#include <curl/curl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessivar::net::detail {

struct TransferEvent {
  enum Kind { kHead, kChunk, kDone } kind = kDone;
  std::string data;  // a chunk, or the whole body of a buffered transfer
  int status = 0;
  HttpHeaders headers;
  std::optional<HttpError> error;
};

// Wakes a reader that found nothing ready; the events themselves wait in
// the transfer's queue.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Chunks waiting for a slow reader before the transfer pauses; chunks hold
// up to kChunkBytes, so a stream holds about 2 MiB at most, with one more
// (the flush at the end of a loop turn), the head and the completion.
inline constexpr int kMaxQueuedChunks = 8;
inline constexpr long kChunkBytes = 256 * 1024;
// Chunk buffers a reader gave back, kept for the next chunks: a block of a
// chunk's size comes from mmap and is unmapped at free, so each fresh one
// faults in every page it is copied into. At most 1 MiB beside the queue.
inline constexpr std::size_t kSpareChunks = 4;

// Everything the curl thread needs for one request to one address.
struct TransferPlan {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value"
  std::string body;
  std::optional<std::filesystem::path> upload_file;
  bool streamed = false;
  std::size_t max_body = 0;
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
  std::string user_agent;
  std::string resolve_entry;  // "host:port:address" when pinned
  std::string proxy;          // set only where curl would not look itself
  std::string no_proxy;
  std::string ca_bundle;
};

// The curl side of one request. It holds no Asio object: the last reference
// may go on the curl thread after the reader's io_context is gone.
struct Transfer {
  explicit Transfer(TransferPlan s);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes the easy handle; fails when the upload file cannot be opened.
  Status<HttpError> setup();
  void release_handles();

  // Curl thread: queues one event for the reader, if it is still there,
  // and wakes it only when it waits: a reader that keeps up takes chunks in
  // batches, with no wake-up or executor hop per chunk.
  void deliver(TransferEvent ev);
  // Any thread: the reader's coroutine was cancelled; wakes its wait the way
  // deliver() does, under the same lock.
  void wake_cancelled();
  // Any thread: keeps a chunk's storage for reuse, while there is room.
  void give_back(std::string chunk);
  // Curl thread: storage for the next chunk, a spare one when there is.
  std::string take_spare();

  TransferPlan plan;
  std::mutex sink_mutex;
  WakeChannel* sink = nullptr;  // the reader's wake-up; null once it left
  std::deque<TransferEvent> ready;  // guarded by sink_mutex
  bool reader_waiting = false;      // guarded by sink_mutex
  bool reader_cancelled = false;    // guarded by sink_mutex
  std::vector<std::string> spare;   // guarded by sink_mutex
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::FILE* upload = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Curl thread only.
  int status = 0;
  HttpHeaders headers;
  bool head_sent = false;
  std::string body;
  std::string pending;  // stream bytes not yet sent as a chunk
  bool too_large = false;
  bool upload_failed = false;

  // Shared between the curl thread and the reader: chunks sent but not yet
  // read, and whether the write callback has paused the transfer.
  std::atomic<int> queued{0};
  std::atomic<bool> paused{false};
};

// The reader's end of a transfer: owns the channel the curl thread fills.
// Dropping it detaches the channel first, so the curl thread never touches
// it again, and ends the transfer unless it already finished.
class TransferReader {
 public:
  TransferReader(boost::asio::any_io_executor ex, std::shared_ptr<Transfer> t);
  ~TransferReader();
  TransferReader(const TransferReader&) = delete;
  TransferReader& operator=(const TransferReader&) = delete;

  // The next event; a cancelled wait (the awaiting coroutine was
  // cancelled) ends the transfer.
  boost::asio::awaitable<Result<TransferEvent, HttpError>> next();
  Transfer& transfer() { return *transfer_; }
  const std::shared_ptr<Transfer>& shared() const { return transfer_; }

 private:
  // The next queued event; none when the reader must wait, or must stop
  // (`cancelled`).
  std::optional<TransferEvent> take(bool& cancelled);
  std::shared_ptr<Transfer> transfer_;
  WakeChannel wake_;
  bool done_ = false;
};

class CurlEngine {
 public:
  // The process's engine; its thread lives as long as the process.
  static CurlEngine& instance();

  void start(std::shared_ptr<Transfer> t);
  void cancel(std::shared_ptr<Transfer> t);
  void resume(std::shared_ptr<Transfer> t);

 private:
  enum class Op { kStart, kCancel, kResume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  CurlEngine();
  void submit(Op op, std::shared_ptr<Transfer> t);
  void run();
  void apply(Command& c);
  void finish(CURL* easy, CURLcode rc);
  void drop(CURL* easy);

  // Pinned transfers keep their connections, DNS entry and TLS sessions in
  // a share of their own per "host:port:address": the multi handle's cache
  // matches connections by name alone and would hand one made to another
  // address to a request pinned elsewhere. A share no transfer uses for
  // kPinIdle is closed with its connections; at most kMaxPinShares live.
  struct PinShare {
    CURLSH* share = nullptr;
    int users = 0;
    std::chrono::steady_clock::time_point last_used;
  };
  static constexpr std::size_t kMaxPinShares = 64;
  static constexpr std::chrono::seconds kPinIdle{120};
  PinShare& pin_share(const std::string& entry);
  void close_idle_shares();
  void close_share(std::map<std::string, PinShare>::iterator it);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // curl thread only
  std::map<std::string, PinShare> pins_;                          // curl thread only
  std::thread thread_;
};

}  // namespace tessivar::net::detail
