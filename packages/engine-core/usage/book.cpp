/*
 * Carries usage from single requests to the saved file. Loading reads and prunes the rows, record
 * adds to today's row and marks the book dirty, and flush writes a snapshot if that mark is set.
 * Two locks split the work: mu_ covers the data and is held briefly, while flush_mu_ is held
 * across the disk write, so bookings need not wait for the disk. Where both are needed, flush_mu_
 * is taken first.
 */
#include "usage/book.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "files/state_file.hpp"
#include "json/record.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

namespace tessivar::usage {

namespace {

using records::UsageRow;

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// The keep window: rows of a day after the cutoff stay, by plain byte
// comparison of the day texts.
void prune(Data& data, const std::string& cutoff) {
  // Zero-padded year-month-day text sorts in date order. On 2024-01-10 the cutoff is 2022-01-09,
  // so 2022-01-10 is the oldest day kept, 731 days in all. An empty cutoff removes no row that has
  // a day.
  std::erase_if(data.rows, [&cutoff](const UsageRow& r) { return !(r.day > cutoff); });
}

std::string cutoff_of(std::string_view day) { return days_before(day, kKeepDays); }

bool parse_part(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The number must fill the whole text, so "1x" is refused.
  return ec == std::errc() && end == text.data() + text.size();
}

// Counters come from outside answers; a sum sticks at the top rather than
// wrapping to a small figure.
void add_to(std::uint64_t& counter, std::uint64_t n) { counter = saturating::add(counter, n); }

// An estimated request counts in both requests and estimated. An unpriced one adds to its own
// counter, not to the cost, so a missing price is not mistaken for a free request.
void book_into(UsageRow& row, const Measured& counts, const UsageCost& cost) {
  const UsageCounts& c = counts.counts;
  add_to(row.input, c.input);
  add_to(row.output, c.output);
  add_to(row.cache_read, c.cache_read);
  add_to(row.cache_write, c.cache_write);
  add_to(row.reasoning, c.reasoning);
  add_to(row.requests, 1);
  if (counts.kind == Measured::Kind::Estimated) add_to(row.estimated, 1);
  switch (cost.kind) {
    case UsageCost::Kind::Free: break;
    case UsageCost::Kind::Micros: add_to(row.cost_micros, cost.amount); break;
    case UsageCost::Kind::Unpriced: add_to(row.unpriced, 1); break;
    case UsageCost::Kind::CreditMilli: add_to(row.credit_milli, cost.amount); break;
  }
}

}  // namespace

UsageBook::UsageBook(std::filesystem::path path, Data data, Clock clock, Writer writer)
    : path_(std::move(path)),
      clock_(std::move(clock)),
      writer_(writer ? std::move(writer) : Writer([](const std::filesystem::path& file, std::string_view bytes) {
        return files::write(file, bytes);
      })),
      data_(std::move(data)) {}

Data read_data(std::string_view bytes) { return json::read<Data>(bytes).value_or(Data{}); }

std::shared_ptr<UsageBook> load() { return load_from(paths::engine_dir() / "usage" / "tokens.json", system_now); }

std::shared_ptr<UsageBook> load_from(std::filesystem::path file, Clock clock, Writer writer) {
  // A bad file is left on disk as it is: the next successful flush replaces it.
  auto bytes = files::read(file);
  // A file that cannot be read and one that cannot be parsed both start an empty book.
  Data data = bytes ? read_data(*bytes) : Data{};
  // Must come before the next line, which moves the clock away. Pruning here does not mark the
  // book dirty, so loading alone causes no write.
  prune(data, cutoff_of(today(clock)));
  return std::make_shared<UsageBook>(std::move(file), std::move(data), std::move(clock), std::move(writer));
}

void record(UsageBook& book, std::string_view app, const std::optional<std::string>& label, std::string_view model,
            const Measured& counts, const UsageCost& cost) {
  std::string day = today(book.clock_);
  std::lock_guard lock(book.mu_);
  Data& data = book.data_;
  if (label && !utf8::trim_space(*label).empty()) {
    // The text is made valid before it is cut, so the cut counts whole characters. A later label
    // replaces the earlier one, and a blank one leaves it alone.
    data.names[std::string(app)] = std::string(utf8::first_chars(utf8::make_valid(*label), kLabelChars));
  }
  // Only today's trailing run is searched, so a booking costs the same
  // however long the history; a clock set back starts a new run.
  UsageRow* row = nullptr;
  for (auto it = data.rows.rbegin(); it != data.rows.rend() && it->day == day; ++it) {
    if (it->app == app && it->model == model) {
      row = &*it;
      break;
    }
  }
  if (row == nullptr) {
    // Pruning comes before the row is added, because erasing or appending can move the rows and
    // leave the pointer dangling. It runs only when a new row is needed.
    prune(data, cutoff_of(day));
    data.rows.push_back(UsageRow{.day = day, .app = std::string(app), .model = std::string(model)});
    row = &data.rows.back();
  }
  book_into(*row, counts, cost);
  book.dirty_.store(true);
}

Status<Failure> flush(UsageBook& book) {
  std::lock_guard flushing(book.flush_mu_);
  // The mark is cleared before the data is copied. A booking that lands in between sets it again,
  // which costs at most a spare write; clearing it after the copy could lose that booking.
  if (!book.dirty_.exchange(false)) return Ok{};
  std::string bytes;
  {
    std::lock_guard lock(book.mu_);
    // Only the copy to text is made under the data lock; the write below works on that copy.
    bytes = json::write_compact(book.data_);
  }
  auto written = book.writer_(book.path_, bytes);
  if (!written) {
    book.dirty_.store(true);
    return Err(Failure{FailureKind::io, "usage_write_failed", std::move(written).error()});
  }
  return Ok{};
}

nlohmann::json view(const UsageBook& book) {
  std::string day = today(book.clock_);
  std::lock_guard lock(book.mu_);
  nlohmann::json rows = nlohmann::json::array();
  // Copies the rows under the lock, so the answer shows one moment of the book.
  for (const UsageRow& r : book.data_.rows) rows.push_back(json::to_value(r));
  return nlohmann::json{
      {"today", std::move(day)}, {"keepDays", kKeepDays}, {"rows", std::move(rows)}, {"names", book.data_.names}};
}

Status<Failure> reset(UsageBook& book) {
  {
    // This lock has to be released before flush, which takes the same mutex again and would
    // otherwise deadlock.
    std::lock_guard lock(book.mu_);
    book.data_ = Data{};
    book.dirty_.store(true);
  }
  return flush(book);
}

std::string today() { return today(system_now); }

std::string today(const Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock());
  std::tm local{};
  // An empty day leads to an empty cutoff through days_before, so a failed time conversion does
  // not wipe the history.
  if (::localtime_r(&t, &local) == nullptr) return {};
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

std::string days_before(std::string_view day, std::uint64_t days) {
  using namespace std::chrono;
  int y = 0;
  int m = 0;
  int d = 0;
  // The dashes are found from the end, so a year of more than four digits still parses.
  if (day.size() < 10 || day[day.size() - 3] != '-' || day[day.size() - 6] != '-') return {};
  if (!parse_part(day.substr(0, day.size() - 6), y) || !parse_part(day.substr(day.size() - 5, 2), m) ||
      !parse_part(day.substr(day.size() - 2), d)) {
    return {};
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(m)}, std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses days that do not exist, such as 2023-02-29.
  if (!date.ok()) return {};
  // Going through a plain day count handles month lengths and leap years: one day before
  // 2024-03-01 is 2024-02-29.
  year_month_day before{sys_days(date) - std::chrono::days{static_cast<long>(days)}};
  char text[32];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(before.year()),
                        static_cast<unsigned>(before.month()), static_cast<unsigned>(before.day()));
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tessivar::usage
