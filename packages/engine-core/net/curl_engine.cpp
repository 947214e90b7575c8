#include "net/curl_engine.hpp"

#include "base/ascii.hpp"
#include "net/curl_calls.hpp"
#include "net/redact.hpp"
#include "runtime/cancelled.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

namespace tessivar::net::detail {
namespace {

void send_event(Transfer& t, TransferEvent ev) { t.deliver(std::move(ev)); }

void send_head(Transfer& t) {
  if (t.head_sent || !t.plan.streamed) return;
  t.head_sent = true;
  TransferEvent ev;
  ev.kind = TransferEvent::kHead;
  ev.status = t.status;
  ev.headers = t.headers;
  send_event(t, std::move(ev));
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t.head_sent) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim 1xx answer or the final one.
    t.headers.clear();
    auto sp = line.find(' ');
    t.status = sp == line.npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  line = ascii::trim(line, " \t\r\n");
  if (line.empty()) {
    if (t.status >= 200) send_head(t);
    return len;
  }
  auto colon = line.find(':');
  if (colon == line.npos) return len;
  t.headers.push_back({std::string(ascii::trim(line.substr(0, colon), " \t\r\n")),
                       std::string(ascii::trim(line.substr(colon + 1), " \t\r\n"))});
  return len;
}

void flush_chunk(Transfer& t) {
  if (t.pending.empty()) return;
  t.queued.fetch_add(1);
  TransferEvent ev;
  ev.kind = TransferEvent::kChunk;
  ev.data = std::move(t.pending);
  t.pending = std::string();
  send_event(t, std::move(ev));
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t.plan.streamed) {
    if (t.body.size() + len > t.plan.max_body) {
      t.too_large = true;
      return 0;  // anything but len ends the transfer with CURLE_WRITE_ERROR
    }
    t.body.append(data, len);
    return len;
  }
  send_head(t);
  if (t.queued.load() >= kMaxQueuedChunks) {
    // Publish the pause before looking again: a reader that drained the
    // queue in between either sees the flag and resumes us, or we see its
    // count here and go on.
    t.paused.store(true);
    if (t.queued.load() >= kMaxQueuedChunks) return CURL_WRITEFUNC_PAUSE;
    t.paused.store(false);
  }
  // Small writes are gathered into one chunk, sent when it is full or at
  // the end of the loop turn (flush_chunk), so a fast body costs few
  // events and a trickle still arrives at once.
  // Reserved once per chunk, from a buffer the reader gave back where it
  // can: growing the string would copy it again, and fresh storage faults.
  if (!t.pending.empty() && t.pending.size() + len > std::size_t(kChunkBytes)) flush_chunk(t);
  if (t.pending.empty()) {
    if (t.pending.capacity() < std::size_t(kChunkBytes)) t.pending = t.take_spare();
    t.pending.reserve(std::max(std::size_t(kChunkBytes), len));
  }
  t.pending.append(data, len);
  if (t.pending.size() >= std::size_t(kChunkBytes)) flush_chunk(t);
  return len;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t got = std::fread(buffer, 1, size * n, t.upload);
  if (got == 0 && std::ferror(t.upload)) {
    t.upload_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

HttpError classify(const Transfer& t, CURLcode rc) {
  std::string detail = t.errbuf[0] ? t.errbuf : curl().easy_strerror(rc);
  detail = redact(detail);
  if (rc == CURLE_WRITE_ERROR && t.too_large)
    return {HttpErrorKind::kTooLarge,
            "The response body is larger than " + std::to_string(t.plan.max_body) + " bytes."};
  if (t.upload_failed || rc == CURLE_READ_ERROR) return {HttpErrorKind::kUpload, detail};
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return {HttpErrorKind::kTimeout, detail};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {HttpErrorKind::kConnect, detail};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return {HttpErrorKind::kTls, detail};
    default: return {HttpErrorKind::kTransfer, detail};
  }
}

template <class T>
void set(CURL* easy, CURLoption opt, T value) {
  curl().easy_setopt(easy, opt, value);
}

}  // namespace

Transfer::Transfer(TransferPlan s) : plan(std::move(s)) {}

void Transfer::deliver(TransferEvent ev) {
  std::lock_guard lock(sink_mutex);
  if (!sink) return;
  ready.push_back(std::move(ev));
  if (!std::exchange(reader_waiting, false)) return;
  // Room for one wake-up: a full channel already holds one.
  sink->try_send(boost::system::error_code{});
}

void Transfer::wake_cancelled() {
  std::lock_guard lock(sink_mutex);
  reader_cancelled = true;
  if (!sink || !std::exchange(reader_waiting, false)) return;
  sink->try_send(boost::asio::error::operation_aborted);
}

void Transfer::give_back(std::string chunk) {
  if (chunk.capacity() < std::size_t(kChunkBytes)) return;  // not one of ours
  chunk.clear();
  std::lock_guard lock(sink_mutex);
  if (spare.size() < kSpareChunks) spare.push_back(std::move(chunk));
}

std::string Transfer::take_spare() {
  std::lock_guard lock(sink_mutex);
  if (spare.empty()) return {};
  std::string chunk = std::move(spare.back());
  spare.pop_back();
  return chunk;
}

TransferReader::TransferReader(boost::asio::any_io_executor ex, std::shared_ptr<Transfer> t)
    : transfer_(std::move(t)), wake_(ex, 1) {
  std::lock_guard lock(transfer_->sink_mutex);
  transfer_->sink = &wake_;
}

std::optional<TransferEvent> TransferReader::take(bool& cancelled) {
  std::lock_guard lock(transfer_->sink_mutex);
  if (transfer_->ready.empty()) {
    cancelled = transfer_->reader_cancelled;
    transfer_->reader_waiting = !cancelled;
    return std::nullopt;
  }
  TransferEvent ev = std::move(transfer_->ready.front());
  transfer_->ready.pop_front();
  return ev;
}

TransferReader::~TransferReader() {
  {
    std::lock_guard lock(transfer_->sink_mutex);
    transfer_->sink = nullptr;
  }
  // Posting the cancel never blocks; the curl thread drops the handle.
  if (!done_) CurlEngine::instance().cancel(transfer_);
}

boost::asio::awaitable<Result<TransferEvent, HttpError>> TransferReader::next() {
  namespace asio = boost::asio;
  // A cancellation wakes the wait by a send under sink_mutex, as the curl
  // thread's own wake-ups are sent, never through the channel's own
  // cancellation: Boost 1.81's concurrent_channel can race a send from the
  // curl thread against the cancellation of that wait on another thread
  // and follow a null pointer.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot slot = state.slot(); slot.is_connected())
    slot.assign([t = transfer_](asio::cancellation_type) { t->wake_cancelled(); });
  try {
    for (;;) {
      bool cancelled = false;
      if (auto ev = take(cancelled)) {
        done_ = ev->kind == TransferEvent::kDone;
        co_return std::move(*ev);
      }
      if (cancelled) break;
      // A stale wake-up only sends us round again.
      auto [ec] = co_await wake_.async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec) break;
    }
  } catch (...) {
    // A coroutine already cancelled throws at its next wait; same outcome.
  }
  done_ = true;
  CurlEngine::instance().cancel(transfer_);
  co_return Err(HttpError{HttpErrorKind::kCancelled, std::string(runtime::kCancelledMessage)});
}

Transfer::~Transfer() { release_handles(); }

void Transfer::release_handles() {
  if (easy) curl().easy_cleanup(easy);
  if (header_list) curl().slist_free_all(header_list);
  if (resolve_list) curl().slist_free_all(resolve_list);
  if (upload) std::fclose(upload);
  easy = nullptr;
  header_list = resolve_list = nullptr;
  upload = nullptr;
}

Status<HttpError> Transfer::setup() {
  if (auto calls = curl_calls(); !calls)
    return Err(HttpError{HttpErrorKind::kTransfer, "The HTTP client could not load libcurl: " + calls.error()});
  easy = curl().easy_init();
  if (!easy) return Err(HttpError{HttpErrorKind::kTransfer, "The HTTP client could not start a request."});
  set(easy, CURLOPT_URL, plan.url.c_str());
  set(easy, CURLOPT_PRIVATE, this);
  set(easy, CURLOPT_ERRORBUFFER, errbuf);
  set(easy, CURLOPT_NOSIGNAL, 1L);
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_FOLLOWLOCATION, 0L);  // our own loop follows, hop by hop
  set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(easy, CURLOPT_BUFFERSIZE, kChunkBytes);
  set(easy, CURLOPT_HEADERFUNCTION, on_header);
  set(easy, CURLOPT_HEADERDATA, this);
  set(easy, CURLOPT_WRITEFUNCTION, on_write);
  set(easy, CURLOPT_WRITEDATA, this);
  if (plan.total_timeout.count() > 0) set(easy, CURLOPT_TIMEOUT_MS, long(plan.total_timeout.count()));
  if (plan.connect_timeout.count() > 0) set(easy, CURLOPT_CONNECTTIMEOUT_MS, long(plan.connect_timeout.count()));
  if (plan.stall_timeout.count() > 0) {
    // Curl's low-speed rule, in whole seconds: a transfer that stays under
    // one byte a second for the window has stalled.
    set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(easy, CURLOPT_LOW_SPEED_TIME, long((plan.stall_timeout.count() + 999) / 1000));
  }
  if (!plan.user_agent.empty()) set(easy, CURLOPT_USERAGENT, plan.user_agent.c_str());
  if (!plan.ca_bundle.empty()) set(easy, CURLOPT_CAINFO, plan.ca_bundle.c_str());
  if (!plan.proxy.empty()) {
    set(easy, CURLOPT_PROXY, plan.proxy.c_str());
    if (!plan.no_proxy.empty()) set(easy, CURLOPT_NOPROXY, plan.no_proxy.c_str());
  }

  // An Expect: 100-continue round trip only delays uploads to the services
  // we call.
  header_list = curl().slist_append(header_list, "Expect:");
  for (const auto& line : plan.header_lines) header_list = curl().slist_append(header_list, line.c_str());
  set(easy, CURLOPT_HTTPHEADER, header_list);

  if (!plan.resolve_entry.empty()) {
    // The curl thread gives a pinned transfer the share of its pin (see
    // CurlEngine::pin_share) before it starts.
    resolve_list = curl().slist_append(nullptr, plan.resolve_entry.c_str());
    set(easy, CURLOPT_RESOLVE, resolve_list);
  }

  if (plan.method == "GET") {
    set(easy, CURLOPT_HTTPGET, 1L);
  } else if (plan.method == "HEAD") {
    set(easy, CURLOPT_NOBODY, 1L);
  } else if (plan.upload_file) {
    upload = std::fopen(plan.upload_file->c_str(), "rb");
    if (!upload) {
      std::error_code ec(errno, std::generic_category());
      return Err(HttpError{HttpErrorKind::kUpload, "The upload file could not be opened: " + ec.message()});
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(*plan.upload_file, ec);
    set(easy, CURLOPT_UPLOAD, 1L);
    set(easy, CURLOPT_READFUNCTION, on_read);
    set(easy, CURLOPT_READDATA, this);
    if (!ec) set(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    set(easy, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  } else {
    set(easy, CURLOPT_POST, 1L);
    set(easy, CURLOPT_POSTFIELDS, plan.body.data());
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(plan.body.size()));
    if (plan.method != "POST") set(easy, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
  }
  return Ok{};
}

CurlEngine& CurlEngine::instance() {
  // Never destroyed: the process ends by _exit, and a thread joined from a
  // static destructor would race the other statics.
  static CurlEngine* engine = new CurlEngine();
  return *engine;
}

CurlEngine::CurlEngine() {
  curl().global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl().multi_init();
  thread_ = std::thread([this] { run(); });
  thread_.detach();
}

void CurlEngine::start(std::shared_ptr<Transfer> t) { submit(Op::kStart, std::move(t)); }
void CurlEngine::cancel(std::shared_ptr<Transfer> t) { submit(Op::kCancel, std::move(t)); }
void CurlEngine::resume(std::shared_ptr<Transfer> t) { submit(Op::kResume, std::move(t)); }

void CurlEngine::submit(Op op, std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({op, std::move(t)});
  }
  curl().multi_wakeup(multi_);
}

void CurlEngine::run() {
  // OpenSSL writes with write(2), so a peer that closed a TLS connection
  // would raise SIGPIPE; blocked in this thread it leaves EPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::vector<Command> batch;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
    }
    for (auto& c : batch) apply(c);
    batch.clear();
    int running = 0;
    curl().multi_perform(multi_, &running);
    int left = 0;
    for (auto& [easy, t] : active_) flush_chunk(*t);
    while (CURLMsg* msg = curl().multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    close_idle_shares();
    curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

void CurlEngine::apply(Command& c) {
  auto& t = c.transfer;
  switch (c.op) {
    case Op::kStart: {
      // The share decides the connection cache, so it is set before the
      // handle joins the multi handle.
      PinShare* pin = t->plan.resolve_entry.empty() ? nullptr : &pin_share(t->plan.resolve_entry);
      if (pin) curl().easy_setopt(t->easy, CURLOPT_SHARE, pin->share);
      if (curl().multi_add_handle(multi_, t->easy) != CURLM_OK) {
        if (pin) curl().easy_setopt(t->easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
        TransferEvent ev;
        ev.error = HttpError{HttpErrorKind::kTransfer, "The HTTP client could not start a request."};
        send_event(*t, std::move(ev));
        return;
      }
      if (pin) ++pin->users;
      active_[t->easy] = t;
      return;
    }
    case Op::kCancel:
      if (active_.contains(t->easy)) drop(t->easy);
      return;
    case Op::kResume:
      if (!active_.contains(t->easy) || !t->paused.exchange(false)) return;
      // May call the write callback at once, which may pause again.
      curl().easy_pause(t->easy, CURLPAUSE_CONT);
      return;
  }
}

void CurlEngine::finish(CURL* easy, CURLcode rc) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  auto& t = *it->second;
  TransferEvent ev;
  if (rc != CURLE_OK) {
    ev.error = classify(t, rc);
  } else {
    send_head(t);
    flush_chunk(t);
    ev.status = t.status;
    ev.headers = std::move(t.headers);
    ev.data = std::move(t.body);
  }
  send_event(t, std::move(ev));
  drop(easy);
}

void CurlEngine::drop(CURL* easy) {
  auto it = active_.find(easy);
  curl().multi_remove_handle(multi_, easy);
  const std::string& entry = it->second->plan.resolve_entry;
  it->second->release_handles();
  if (!entry.empty()) {
    auto pin = pins_.find(entry);
    if (pin != pins_.end()) {
      --pin->second.users;
      pin->second.last_used = std::chrono::steady_clock::now();
    }
  }
  active_.erase(it);
}

CurlEngine::PinShare& CurlEngine::pin_share(const std::string& entry) {
  auto now = std::chrono::steady_clock::now();
  auto found = pins_.find(entry);
  if (found != pins_.end()) {
    found->second.last_used = now;
    return found->second;
  }
  if (pins_.size() >= kMaxPinShares) {
    auto oldest = pins_.end();
    for (auto it = pins_.begin(); it != pins_.end(); ++it)
      if (it->second.users == 0 && (oldest == pins_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest != pins_.end()) close_share(oldest);
  }
  CURLSH* share = curl().share_init();
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return pins_.emplace(entry, PinShare{share, 0, now}).first->second;
}

void CurlEngine::close_idle_shares() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = pins_.begin(); it != pins_.end();) {
    auto next = std::next(it);
    if (it->second.users == 0 && now - it->second.last_used >= kPinIdle) close_share(it);
    it = next;
  }
}

void CurlEngine::close_share(std::map<std::string, PinShare>::iterator it) {
  // Closes the share's kept connections; no transfer uses it any more.
  curl().share_cleanup(it->second.share);
  pins_.erase(it);
}

}  // namespace tessivar::net::detail
