// Recall and remembering on a store of 100,000 items beside bare SQLite in
// the same run. Recall (with and without a project, whose memory file is
// read back first) against recall's own full-text statement with the same
// match text, every row read; remembering a user item and a project item
// (which rewrites its project's file) against a bare INSERT of the same row.
// The database lies in a temp folder on the ordinary disk; the figures are
// per-call p50 and p95, and main prints the ratios at the end.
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
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace memory = tessivar::memory;
using tessivar::records::api::NewItem;
using tessivar::records::api::RecallQuery;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "memory_bench: %s\n", why.c_str());
  std::exit(1);
}

constexpr int kItems = 100'000;
constexpr int kProjects = 100;
constexpr int kProjectShare = 3;  // in 10 items belong to a project
// MEMORY_BENCH_VOCABULARY changes it: the fewer words, the more items
// each term matches and the more rows every search ranks.
int vocabulary_size() {
  const char* v = std::getenv("MEMORY_BENCH_VOCABULARY");
  return v ? std::max(100, std::atoi(v)) : 2'000;
}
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
  std::unique_ptr<memory::MemoryStore> owner;
  memory::MemoryStore* store = nullptr;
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
  for (int i = 0; i < kItems; ++i) {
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
    f.owner = std::move(*s);
    f.store = f.owner.get();
    // MEMORY_BENCH_SYNC=normal measures the store as it would be with WAL's
    // lighter sync (commits not synced, only checkpoints).
    if (const char* sync = std::getenv("MEMORY_BENCH_SYNC"); sync && std::string(sync) == "normal") {
      auto db = f.store->lock();
      if (auto set = db->exec("PRAGMA synchronous = NORMAL"); !set) fail("pragma: " + set.error());
    }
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

// Times one call per iteration and reports its p50 and p95 in microseconds.
template <class F>
void timed(benchmark::State& state, const std::string& name, F call) {
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    call(i++);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  Percentiles p{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)]};
  state.counters["p50_us"] = p.p50;
  state.counters["p95_us"] = p.p95;
  results()[name] = p;
}

const std::string& project_of(std::size_t i) {
  auto& f = fixture();
  return f.projects[i % f.projects.size()];
}

void Recall(benchmark::State& state) {
  auto& f = fixture();
  bool with_project = state.range(0) != 0;
  timed(state, with_project ? "recall, project" : "recall", [&](std::size_t i) {
    RecallQuery q;
    q.query = f.queries[i % f.queries.size()];
    if (with_project) q.project = project_of(i);
    auto r = memory::recall(*f.store, q);
    if (!r) fail("recall: " + r.error().message);
    benchmark::DoNotOptimize(r->items.size());
  });
}

// Recall's full-text statement, bound and read to the end, nothing more.
void PlainFts(benchmark::State& state) {
  auto& f = fixture();
  bool with_project = state.range(0) != 0;
  timed(state, with_project ? "fts, project" : "fts", [&](std::size_t i) {
    std::string match = memory::fts_query(memory::search_terms(f.queries[i % f.queries.size()]));
    auto db = f.store->lock();
    auto stmt = db->prepare("SELECT " + std::string(memory::ITEM_COLUMNS_QUALIFIED) +
                            ", bm25(items_fts) FROM items_fts JOIN items ON items.rowid = items_fts.rowid"
                            " WHERE items_fts MATCH ?2 AND items.superseded_by IS NULL"
                            " AND (items.scope = 'user' OR items.project = ?1) ORDER BY bm25(items_fts) LIMIT 50");
    if (!stmt) fail("prepare: " + stmt.error());
    stmt->bind(1, with_project ? std::optional<std::string>(project_of(i)) : std::nullopt).bind(2, match);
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
  });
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

void Remember(benchmark::State& state) {
  auto& f = fixture();
  bool in_project = state.range(0) != 0;
  std::size_t base = in_project ? 1'000'000 : 2'000'000;
  timed(state, in_project ? "remember, project" : "remember, user", [&](std::size_t i) {
    auto r = memory::remember(*f.store, new_item(base + i, in_project));
    if (!r) fail("remember: " + r.error().message);
  });
}

// The row remember would store, inserted alone.
void BareInsert(benchmark::State& state) {
  auto& f = fixture();
  bool in_project = state.range(0) != 0;
  std::size_t base = in_project ? 3'000'000 : 4'000'000;
  timed(state, in_project ? "insert, project" : "insert, user", [&](std::size_t i) {
    NewItem item = new_item(base + i, in_project);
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
  });
}

BENCHMARK(Recall)->Arg(0)->Arg(1)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainFts)->Arg(0)->Arg(1)->Iterations(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(Remember)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareInsert)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMicrosecond);

void print_ratio(const char* what, const std::string& ours, const std::string& base) {
  auto& r = results();
  if (!r.count(ours) || !r.count(base)) return;
  std::printf("%-18s p50 %8.1f us (%5.2fx)   p95 %8.1f us (%5.2fx)   baseline p50 %8.1f  p95 %8.1f\n", what,
              r[ours].p50, r[ours].p50 / r[base].p50, r[ours].p95, r[ours].p95 / r[base].p95, r[base].p50,
              r[base].p95);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nper call, against bare SQLite in the same run:\n");
  print_ratio("recall", "recall", "fts");
  print_ratio("recall, project", "recall, project", "fts, project");
  print_ratio("remember, user", "remember, user", "insert, user");
  print_ratio("remember, project", "remember, project", "insert, project");
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
