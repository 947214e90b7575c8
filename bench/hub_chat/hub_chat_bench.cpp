// The chat commands that run inline on the window's thread, each beside a
// baseline in the same iteration, the two sides timed alternately so both
// meet the same load: chat_list over 1,000 saved conversations of 32 KiB
// against listing the folder and reading the same bytes, and the chat_fs
// tree over 5,000 entries against a bare recursive listing (readdir and a
// stat per entry). The files lie in a temp folder on the ordinary disk;
// each benchmark reports both sides' mean milliseconds and their ratio.
#include <benchmark/benchmark.h>

#include "chat/chat.hpp"
#include "chat_fs/chat_fs.hpp"
#include "platform/files.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The trees and files below take their sizes from these constants: 1,000 files of 32 KiB come to
// about 32 MB read per pass of the baseline.
constexpr int kConversations = 1'000;
constexpr std::size_t kConversationBytes = 32 * 1024;
constexpr int kTreeFolders = 50;
constexpr int kFilesPerFolder = 99;  // 50 folders + 4,950 files = 5,000 entries

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "hub_chat_bench: %s\n", why.c_str());
  std::exit(1);
}

// The folder is made on the first call and the same path comes back on every later one. That first
// call also points HOME at it, so it must come before anything that looks up a path under the home
// folder.
const fs::path& home() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "hub-chat-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("no temp folder");
    ::setenv("HOME", pattern.c_str(), 1);
    ::unsetenv("USERPROFILE");
    // mkdtemp has by now replaced the XXXXXX in place, so pattern holds the name of the real
    // folder.
    return fs::path(pattern);
  }();
  return dir;
}

// A conversation of about 32 KiB: messages of text up to the size.
void write_conversations() {
  const fs::path dir = tessivar::chat::conversations_dir();
  fs::create_directories(dir);
  for (int i = 0; i < kConversations; ++i) {
    nlohmann::json messages = nlohmann::json::array();
    // One letter repeated 200 times, chosen by the index: conversation 27 is filled with 'b'.
    std::string filler(200, 'a' + static_cast<char>(i % 26));
    // The array is dumped again before each message to learn its size, which is slow but happens
    // outside the timing. It stops at 32,768 - 200 = 32,568 bytes or up to one message more (about
    // 230 bytes with its keys); the id, title and time come on top.
    while (messages.dump().size() < kConversationBytes - 200)
      messages.push_back({{"role", messages.size() % 2 ? "assistant" : "user"}, {"text", filler}});
    nlohmann::json c{{"id", "c" + std::to_string(i)},
                     {"title", "Chat " + std::to_string(i)},
                     {"updatedAt", 1'700'000'000'000 + i},
                     {"messages", messages}};
    // The temporary stream closes at the end of the statement, so each file is complete before the
    // next one is begun.
    std::ofstream(dir / ("c" + std::to_string(i) + ".json")) << c.dump();
  }
}

fs::path write_tree() {
  const fs::path root = home() / "tree";
  for (int f = 0; f < kTreeFolders; ++f) {
    const fs::path folder = root / ("folder" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << "x";
  }
  return root;
}

// The baseline for the list: it reads the files' bytes and parses nothing. A failed listing ends
// the run, while a file that can't be read just adds nothing to the sum.
std::size_t read_all(const fs::path& dir) {
  std::size_t bytes = 0;
  auto entries = tessivar::platform::list_dir(dir);
  if (!entries) fail("no listing");
  for (const auto& e : *entries) {
    auto read = tessivar::platform::read_regular(dir / e.name, std::numeric_limits<std::size_t>::max(),
                                                 tessivar::platform::LastLink::Follow);
    if (read) bytes += read->bytes.size();
  }
  return bytes;
}

// Counts what lies below the folder, not the folder itself: for the tree above 50 + 50 * 99 =
// 5,000. A folder that can't be opened counts as holding nothing. One directory handle stays open
// per level while the walk goes down.
std::size_t bare_walk(const fs::path& dir) {
  std::size_t count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Without this the walk would enter the folder itself again and go on without end.
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The stat does not follow links, so a link to a folder is counted but not walked into.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++count;
    if (S_ISDIR(st.st_mode)) count += bare_walk(dir / e->d_name);
  }
  ::closedir(d);
  return count;
}

// Each iteration runs both sides once, each under its own clock reading, since the library's own
// time covers the two together. The results pass through DoNotOptimize so that the calls can't be
// dropped as unused.
template <class Main, class Base>
void side_by_side(benchmark::State& state, Main main_side, Base base_side) {
  double main_s = 0, base_s = 0;
  for (auto _ : state) {
    const bool main_first = state.iterations() % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_main = (turn == 0) == main_first;
      auto start = Clock::now();
      if (run_main) {
        benchmark::DoNotOptimize(main_side());
      } else {
        benchmark::DoNotOptimize(base_side());
      }
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      (run_main ? main_s : base_s) += took;
    }
  }
  // The sums are in seconds. With 10 iterations, 0.5 s against 0.4 s gives 50 ms, 40 ms and a
  // ratio of 1.25; the count cancels out of the ratio.
  const double n = static_cast<double>(state.iterations());
  state.counters["main_ms"] = main_s / n * 1e3;
  state.counters["base_ms"] = base_s / n * 1e3;
  state.counters["ratio"] = main_s / base_s;
}

void ChatList(benchmark::State& state) {
  home();
  // The library may call this function several times while it looks for an iteration count; the
  // static writes the files only the first time.
  static const bool written = (write_conversations(), true);
  (void)written;
  const fs::path dir = tessivar::chat::conversations_dir();
  side_by_side(
      state, [] { return tessivar::chat::list().size(); }, [&] { return read_all(dir); });
}

void Tree(benchmark::State& state) {
  home();
  static const fs::path root = write_tree();
  // The limit lies above the tree's 5,000 entries, so it is not what ends the listing.
  const nlohmann::json args{{"path", ""}, {"maxEntries", 10'000}};
  side_by_side(
      state,
      [&] {
        auto answer = tessivar::chat_fs::run(root.string(), "tree", args);
        // A shorter answer would be less work than the baseline does, and the ratio would mean
        // nothing, so it ends the run.
        if (!answer || (*answer)["entries"].size() != 5'000u) fail("the tree did not list 5,000 entries");
        return (*answer)["entries"].size();
      },
      [&] { return bare_walk(root); });
}

BENCHMARK(ChatList)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(Tree)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // When a filter leaves no benchmark to run, home() makes the folder here and it is removed at
  // once. With the error code a failed removal does not throw.
  fs::remove_all(home(), ec);
  return 0;
}
