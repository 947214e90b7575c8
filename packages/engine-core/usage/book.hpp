// usage/book: the usage book, tokens, requests, costs and credits per local
// day, app and model, kept in memory for the engine's run and saved as
// usage/tokens.json in the engine folder. Owns the file's format, the keep
// window, booking and flushing.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "records/usage.hpp"
#include "usage/counts.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::usage {

// The last 731 local days, today included, are kept.
inline constexpr std::uint64_t kKeepDays = 731;
// Labels are names for people to read; longer ones are cut.
inline constexpr std::size_t kLabelChars = 80;

// The file's record: rows oldest first, app labels by app id.
struct Data {
  std::vector<records::UsageRow> rows;
  std::map<std::string, std::string> names;
};

constexpr auto json_shape(const Data*) {
  constexpr unsigned d = json::has_default;
  return json::record<Data>("Data", json::field("rows", &Data::rows, d), json::field("names", &Data::names, d));
}

using Clock = std::function<std::chrono::system_clock::time_point()>;
// How the file reaches the disk; files::write unless a test watches it.
using Writer = std::function<Status<std::string>(const std::filesystem::path&, std::string_view)>;

class UsageBook {
 public:
  UsageBook(std::filesystem::path path, Data data, Clock clock, Writer writer = {});
  UsageBook(const UsageBook&) = delete;
  UsageBook& operator=(const UsageBook&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend void record(UsageBook&, std::string_view, const std::optional<std::string>&, std::string_view, const Measured&,
                     const UsageCost&);
  friend Status<Failure> flush(UsageBook&);
  friend nlohmann::json view(const UsageBook&);
  friend Status<Failure> reset(UsageBook&);

  const std::filesystem::path path_;
  const Clock clock_;
  const Writer writer_;
  mutable std::mutex mu_;  // data_
  Data data_;
  std::atomic<bool> dirty_{false};
  // Held from taking `dirty_` through the rename, so an older copy of the
  // data can never land after a newer one (a reset stays a reset).
  std::mutex flush_mu_;
};

// The file's bytes as a record; any fault gives an empty book.
Data read_data(std::string_view bytes);

// The book of usage/tokens.json in the engine folder, with the system clock.
std::shared_ptr<UsageBook> load();
// The same for a given file and clock; rows past the keep window dropped.
std::shared_ptr<UsageBook> load_from(std::filesystem::path file, Clock clock, Writer writer = {});

// Books one request into today's row of the app and model. A non-blank
// label names the app. Never fails; `counts` is Reported or Estimated.
void record(UsageBook& book, std::string_view app, const std::optional<std::string>& label, std::string_view model,
            const Measured& counts, const UsageCost& cost);

// Writes the file when the book changed since the last flush. A failed
// write (io, "usage_write_failed") leaves the book changed, so the next
// flush tries again.
Status<Failure> flush(UsageBook& book);

// GET /engine/v1/usage: {"today", "keepDays", "rows", "names"}.
nlohmann::json view(const UsageBook& book);

// Empties the book and writes it at once.
Status<Failure> reset(UsageBook& book);

// The local day now, "%Y-%m-%d".
std::string today();
std::string today(const Clock& clock);
// The local day `days` before `day` ("%Y-%m-%d"); empty when it cannot be
// told.
std::string days_before(std::string_view day, std::uint64_t days);

}  // namespace tessivar::usage
