// Recall and remembering on a store of 100,000 items (MEMORY_BENCH_ITEMS
// changes it) beside bare SQLite in the same run, interleaved call by call
// so both sides meet the same load. Recall (with and without a project,
// whose memory file is read back first) against its own full-text
// statement (the ranked window, bound and read to the end), against that
// statement ranked by plain bm25 over every match, and against the
// whole-ranking statement it replaced; remembering a user item and a
// project item (which rewrites its project's file) against a bare INSERT
// of the same row. The database lies in a temp folder on the ordinary
// disk; the figures are per-call p50 and p95, and main prints the ratios.
#include <benchmark/benchmark.h>

#include "memory/memory.hpp"
#include "memory/recall.hpp"
#include "memory/search_terms.hpp"
#include "memory/sql.hpp"
#include "records/api/memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

namespace {

namespace fs = std::filesystem;
namespace memory = tessivar::memory;
using tessivar::records::api::NewItem;
using tessivar::records::api::RecallQuery;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "memory_bench: %s\n", why.c_str());
  std::exit(1);
}

int env_number(const char* name, int fallback, int least) {
  const char* v = std::getenv(name);
  return v ? std::max(least, std::atoi(v)) : fallback;
}

int item_count() { return env_number("MEMORY_BENCH_ITEMS", 100'000, 1'000); }
constexpr int kProjects = 100;
constexpr int kProjectShare = 3;  // in 10 items belong to a project
// MEMORY_BENCH_VOCABULARY changes it: the fewer words, the more items
// each term matches and the more rows every search ranks.
int vocabulary_size() { return env_number("MEMORY_BENCH_VOCABULARY", 2'000, 100); }
constexpr int kQueries = 1'000;

// Words of three consonant-vowel syllables, all distinct; being of one
// length, no word is the prefix of another, so a prefix term finds its own
// word only.
std::vector<std::string> vocabulary() {
  static const char kConsonants[] = "bdfgklmnprstvz";
  static const char kVowels[] = "aeiou";
  std::vector<std::string> out;
  std::mt19937 rng(7);
  while (static_cast<int>(out.size()) < vocabulary_size()) {
    std::string w;
    for (int i = 0; i < 3; ++i) {
      w += kConsonants[rng() % 14];
      w += kVowels[rng() % 5];
    }
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

struct Fixture {
  fs::path root;
  std::vector<std::string> words;
  std::vector<std::string> projects;
  std::vector<std::string> queries;
  std::unique_ptr<memory::MemoryStore> store;
  std::mt19937 rng{42};

  std::string text(int min_words, int max_words) {
    int n = min_words + static_cast<int>(rng() % static_cast<unsigned>(max_words - min_words + 1));
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words[rng() % words.size()];
    }
    return out;
  }
};

// Set once the store is built, so main removes only what it made.
fs::path g_root;

void fill(Fixture& f) {
  static const char* kUserKinds[] = {"user", "episode", "skill"};
  static const char* kProjectKinds[] = {"project", "skill", "episode"};
  auto db = f.store->lock();
  auto tx = memory::sql::Transaction::begin(db.db());
  if (!tx) fail("begin: " + tx.error());
  std::int64_t now = memory::now_ms();
  for (int i = 0; i < item_count(); ++i) {
    // Prepared per row, as the store does: the layer has no reset.
    auto stmt = db->prepare(
        "INSERT INTO items (id, kind, scope, project, content, tags, app, importance, created_at, updated_at, "
        "uses) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'bench', ?7, ?8, ?8, ?9)");
    if (!stmt) fail("prepare: " + stmt.error());
    bool in_project = i % 10 < kProjectShare;
    std::optional<std::string> project;
    if (in_project) project = f.projects[static_cast<std::size_t>(i) % f.projects.size()];
    auto age = static_cast<std::int64_t>(f.rng() % (400ull * 86'400'000ull));
    stmt->bind(1, memory::new_id())
        .bind(2, in_project ? kProjectKinds[i % 3] : kUserKinds[i % 3])
        .bind(3, in_project ? "project" : "user")
        .bind(4, project)
        .bind(5, f.text(5, 40))
        .bind(6, f.words[f.rng() % f.words.size()])
        .bind(7, std::int64_t{1 + static_cast<std::int64_t>(f.rng() % 5)})
        .bind(8, now - age)
        .bind(9, static_cast<std::int64_t>(f.rng() % 30));
    if (auto ran = stmt->run(); !ran) fail("insert: " + ran.error());
  }
  if (auto done = tx->commit(); !done) fail("commit: " + done.error());
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    char tmpl[] = "/tmp/tessivar-memory-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) fail("mkdtemp");
    f.root = tmpl;
    g_root = f.root;
    ::setenv("HOME", f.root.c_str(), 1);
    ::unsetenv("USERPROFILE");
    f.words = vocabulary();
    for (int i = 0; i < kProjects; ++i) {
      fs::path folder = f.root / "projects" / ("project-" + std::to_string(i));
      fs::create_directories(folder);
      f.projects.push_back(folder.string());
    }
    auto s = memory::open_store(memory::db_path());
    if (!s) fail("store: " + s.error().message);
    f.store = std::move(*s);
    fill(f);
    for (const auto& p : f.projects) {
      if (auto w = memory::write_project_file(*f.store, p); !w) fail("project file: " + w.error().message);
    }
    for (int i = 0; i < kQueries; ++i) f.queries.push_back(f.text(2, 6));
    return f;
  }();
  return f;
}

struct Percentiles {
  double p50 = 0;
  double p95 = 0;
};
std::map<std::string, Percentiles>& results() {
  static std::map<std::string, Percentiles> r;
  return r;
}

struct Took {
  double wall_us = 0;
  double cpu_us = 0;  // the calling thread's CPU time: what waiting for a core or the disk does not count
};

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

template <class F>
Took time_call(F&& call) {
  double c0 = thread_cpu_us();
  auto t0 = std::chrono::steady_clock::now();
  call();
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::micro>(t1 - t0).count(), thread_cpu_us() - c0};
}

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

using Side = std::pair<std::string, std::function<void(std::size_t)>>;

// Each iteration times every side once, in turn, the order rotating, so
// the load of any moment falls on all of them; each side's p50 and p95 are
// kept by name, of wall time and (under "<name> cpu") of CPU time.
void interleaved(benchmark::State& state, const std::vector<Side>& sides) {
  std::vector<std::vector<double>> wall(sides.size()), cpu(sides.size());
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      std::size_t s = (i + k) % sides.size();
      Took took = time_call([&] { sides[s].second(i); });
      wall[s].push_back(took.wall_us);
      cpu[s].push_back(took.cpu_us);
    }
    ++i;
  }
  for (std::size_t s = 0; s < sides.size(); ++s) {
    const std::string& name = sides[s].first;
    results()[name] = percentiles(wall[s]);
    results()[name + " cpu"] = percentiles(cpu[s]);
    state.counters[name + " p95_us"] = results()[name].p95;
  }
}

const std::string& project_of(std::size_t i) {
  auto& f = fixture();
  return f.projects[i % f.projects.size()];
}

std::optional<std::string> query_project(bool with_project, std::size_t i) {
  return with_project ? std::optional<std::string>(project_of(i)) : std::nullopt;
}

// A statement bound to the query's project and match text, read to the end.
void read_all(const std::string& statement, bool window, bool with_project, std::size_t i) {
  auto& f = fixture();
  std::string match = memory::fts_query(memory::search_terms(f.queries[i % f.queries.size()]));
  auto db = f.store->lock();
  auto stmt = db->prepare(statement);
  if (!stmt) fail("prepare: " + stmt.error());
  stmt->bind(1, query_project(with_project, i)).bind(2, match);
  if (window) stmt->bind(3, std::int64_t{memory::kRecallWindow});
  std::size_t rows = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) fail("step: " + row.error());
    if (!*row) break;
    benchmark::DoNotOptimize(stmt->text(0));
    benchmark::DoNotOptimize(stmt->real(16));
    ++rows;
  }
  benchmark::DoNotOptimize(rows);
}

// The statement recall ran before the ranked window: every match joined to
// its item and sorted.
const std::string kWholeRanking = "SELECT " + std::string(memory::kItemColumnsQualified) +
                                  ", bm25(items_fts) FROM items_fts JOIN items ON items.rowid = items_fts.rowid"
                                  " WHERE items_fts MATCH ?2 AND items.superseded_by IS NULL"
                                  " AND (items.scope = 'user' OR items.project = ?1) ORDER BY bm25(items_fts) LIMIT 50";

// Recall's statement as it was before window_bm25: bm25 over every match.
std::string bm25_statement() {
  std::string text = memory::search_statement();
  const std::string rank = "window_bm25(items_fts, ?3)";
  text.replace(text.find(rank), rank.size(), "bm25(items_fts)");
  return text;
}

// MEMORY_BENCH_WHOLE=0 leaves the whole ranking out (at a million items
// it takes most of the run).
bool with_whole_ranking() { return env_number("MEMORY_BENCH_WHOLE", 1, 0) != 0; }

void Recall(benchmark::State& state) {
  auto& f = fixture();
  bool with_project = state.range(0) != 0;
  std::string suffix = with_project ? ", project" : "";
  std::vector<Side> sides = {
      {"recall" + suffix,
       [&](std::size_t i) {
         RecallQuery q;
         q.query = f.queries[i % f.queries.size()];
         q.project = query_project(with_project, i);
         auto r = memory::recall(*f.store, q);
         if (!r) fail("recall: " + r.error().message);
         benchmark::DoNotOptimize(r->items.size());
       }},
      {"statement" + suffix, [&](std::size_t i) { read_all(memory::search_statement(), true, with_project, i); }},
      {"bm25 statement" + suffix, [&](std::size_t i) { read_all(bm25_statement(), true, with_project, i); }},
  };
  if (with_whole_ranking()) {
    sides.push_back(
        {"whole ranking" + suffix, [&](std::size_t i) { read_all(kWholeRanking, false, with_project, i); }});
  }
  interleaved(state, sides);
}

NewItem new_item(std::size_t i, bool in_project) {
  auto& f = fixture();
  NewItem item;
  // A text no other item has, so nothing merges.
  item.content = "bench note " + std::to_string(i) + " " + f.text(5, 20);
  item.type = in_project ? "rule" : "preference";
  if (in_project) item.project = project_of(i);
  item.app = "bench";
  return item;
}

// The row remember would store, inserted alone.
void bare_insert(const NewItem& item, bool in_project) {
  auto& f = fixture();
  auto db = f.store->lock();
  auto stmt = db->prepare(
      "INSERT INTO items (id, kind, scope, project, content, tags, app, importance, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, 3, ?7, ?7)");
  if (!stmt) fail("prepare: " + stmt.error());
  stmt->bind(1, memory::new_id())
      .bind(2, in_project ? "project" : "user")
      .bind(3, in_project ? "project" : "user")
      .bind(4, item.project)
      .bind(5, item.content)
      .bind(6, *item.app)
      .bind(7, memory::now_ms());
  if (auto ran = stmt->run(); !ran) fail("insert: " + ran.error());
}

void Remember(benchmark::State& state) {
  auto& f = fixture();
  bool in_project = state.range(0) != 0;
  std::size_t base = in_project ? 1'000'000 : 2'000'000;
  std::string suffix = in_project ? ", project" : ", user";
  interleaved(state, {
                         {"remember" + suffix,
                          [&](std::size_t i) {
                            auto r = memory::remember(*f.store, new_item(base + i, in_project));
                            if (!r) fail("remember: " + r.error().message);
                          }},
                         {"insert" + suffix,
                          [&](std::size_t i) { bare_insert(new_item(base + 500'000 + i, in_project), in_project); }},
                     });
}

BENCHMARK(Recall)->Arg(0)->Arg(1)->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(Remember)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Wall time, then CPU time.
void print_ratio(const std::string& ours, const std::string& base) {
  auto& r = results();
  if (!r.count(ours) || !r.count(base)) return;
  for (std::string kind : {"", " cpu"}) {
    const Percentiles& a = r[ours + kind];
    const Percentiles& b = r[base + kind];
    std::printf("%-22s / %-28s p50 %8.1f us (%5.2fx)   p95 %8.1f us (%5.2fx)   baseline p50 %8.1f  p95 %8.1f\n",
                (ours + kind).c_str(), (base + kind).c_str(), a.p50, a.p50 / b.p50, a.p95, a.p95 / b.p95, b.p50, b.p95);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%d items, vocabulary of %d words; per call, against bare SQLite in the same run:\n", item_count(),
              vocabulary_size());
  for (std::string suffix : {"", ", project"}) {
    print_ratio("recall" + suffix, "statement" + suffix);
    print_ratio("statement" + suffix, "bm25 statement" + suffix);
    print_ratio("recall" + suffix, "whole ranking" + suffix);
    print_ratio("statement" + suffix, "whole ranking" + suffix);
  }
  for (std::string suffix : {", user", ", project"}) print_ratio("remember" + suffix, "insert" + suffix);
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
