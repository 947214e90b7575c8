// The NVIDIA query through a fake nvidia-smi first on PATH, its CSV rows,
// the counter joining on recorded instances, and the meminfo figures.
#include "hardware/counters.hpp"
#include "hardware/nvidia.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/proc_fs.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessivar::hardware {
namespace {

using namespace std::chrono_literals;
using gpu_counters::CounterAdapter;

constexpr std::uint64_t kMiB = 1'048'576;

// Sizes come in as MiB and go out as bytes. A row counts only if it has a name and two readable
// numbers, and a row that fails is dropped without spoiling its neighbours.
TEST(NvidiaCsv, RowsAsTheToolWritesThem) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<NvidiaGpu> rows;
  };
  // The first case spells the bytes out, 24564 * 1048576 = 25757220864, so the unit is not checked
  // through kMiB alone. A leading plus is accepted, while a minus, a lone plus or a missing field
  // drops the row. The last total would overflow 64 bits when multiplied, so it stays at
  // UINT64_MAX.
  const Case cases[] = {
      {"plain rows",
       "GPU A, 24564, 1201\nGPU B, 8192, 0\n",
       {{"GPU A", 25'757'220'864u, 1'259'339'776u}, {"GPU B", 8192 * kMiB, 0}}},
      {"CRLF line ends",
       "GPU A, 24564, 1201\r\nGPU B, 1, 1\r\n",
       {{"GPU A", 24564 * kMiB, 1201 * kMiB}, {"GPU B", kMiB, kMiB}}},
      {"[N/A] memory is skipped", "GPU A, [N/A], [N/A]\nGPU B, 2, +1\n", {{"GPU B", 2 * kMiB, kMiB}}},
      {"a fourth field is ignored", "  GPU A , 10, 5, 77 %\n", {{"GPU A", 10 * kMiB, 5 * kMiB}}},
      {"missing or signed fields", "GPU A, 10\n\nGPU B, -1, 0\nGPU C, +, 0\n", {}},
      {"MiB past the range saturate", "GPU A, 18446744073709551615, 0\n", {{"GPU A", UINT64_MAX, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_nvidia_csv(c.text), c.rows);
  }
}

class NvidiaQuery : public ::testing::Test {
 protected:
  // nvidia-smi as a script in a folder of its own, first on PATH.
  void fake_tool(const std::string& body) {
    auto tool = bin.path() / "nvidia-smi";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  std::optional<std::vector<NvidiaGpu>> query() { return testing::run_coro(io, query_nvidia(), 10s); }

  testing::TempDir bin;
  // Must stay below bin, because members are built in declaration order and this one reads
  // bin.path(). The system folders stay on PATH for the script's own use of sleep.
  testing::ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
  boost::asio::io_context io;
};

TEST_F(NvidiaQuery, ReadsTheToolsRowsWithItsTwoArguments) {
  auto args = bin.path() / "args";
  // The script records its arguments, then prints one good row and one without figures, and ends
  // with status 3. The good row is still expected, so a failing exit status does not discard the
  // output.
  fake_tool("echo \"$@\" > '" + args.string() + "'\nprintf 'GPU A, 24564, 1201\\r\\nGPU B, [N/A], [N/A]\\n'\nexit 3");
  auto rows = query();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<NvidiaGpu>{{"GPU A", 24564 * kMiB, 1201 * kMiB}}));
  std::ifstream in(args);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--query-gpu=name,memory.total,memory.used --format=csv,noheader,nounits");
}

TEST_F(NvidiaQuery, NoToolGivesNothing) {
  // Narrows PATH to the still empty folder, since a real nvidia-smi in /usr/bin would otherwise be
  // found. The expected answer is a list with no rows, not a missing list.
  testing::ScopedEnv only{"PATH", bin.path().string()};
  auto rows = query();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(NvidiaQuery, HangingToolIsKilledAtTheLimit) {
  auto pids = bin.path() / "pids";
  // The tool and a grandchild that holds the output pipe open.
  fake_tool("sleep 30 &\necho $$ $! > '" + pids.string() + "'\necho 'GPU A, 1, 1'\nwait");
  // The script would run for 30 s, so the bounds below show that the query itself ended the wait,
  // after roughly 2 s. The row printed before the hang is thrown away with the rest.
  auto began = std::chrono::steady_clock::now();
  auto rows = query();
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3000ms);
  std::ifstream in(pids);
  pid_t tool = 0, grandchild = 0;
  in >> tool >> grandchild;
  // If the script never wrote its pids, tool is still 0 and the next check would pass without
  // proving anything.
  ASSERT_GT(tool, 0);
  EXPECT_FALSE(platform::read_proc_stat(tool)) << "the tool was left running or unreaped";
  // The grandchild is not this process's child, so it cannot be reaped here. Gone or zombie both
  // count as killed, and polling allows for the delay.
  EXPECT_TRUE(testing::eventually([&] {
    auto st = platform::read_proc_stat(grandchild);
    return !st || st->state == 'Z';
  }));
}

TEST(GpuCounters, InstanceNames) {
  EXPECT_EQ(adapter_key(0, 0xD1F2), "0x00000000_0x0000d1f2");
  // The high half is signed, so -1 prints as its 32-bit pattern, ffffffff.
  EXPECT_EQ(adapter_key(-1, 0x1), "0xffffffff_0x00000001");
  EXPECT_EQ(instance_adapter("pid_1_luid_0x00000000_0x0000D1F2_phys_0_eng_3_engtype_3D"), "0x00000000_0x0000d1f2");
  EXPECT_EQ(instance_adapter("luid_0x1"), std::nullopt);
  EXPECT_EQ(instance_adapter("pid_1_phys_0"), std::nullopt);
  EXPECT_EQ(engine_instance("PID_9_LUID_0X00000000_0X0000D1F2_PHYS_1_ENG_12_ENGTYPE_COPY"),
            (EngineInstance{"0x00000000_0x0000d1f2", "1:12"}));
  // The halves are kept as written, without padding to eight digits. A missing phys part leaves
  // the text before the colon empty, but a missing eng part gives no instance.
  EXPECT_EQ(engine_instance("luid_0xa_0xb_eng_0"), (EngineInstance{"0xa_0xb", ":0"}));
  EXPECT_EQ(engine_instance("luid_0xa_0xb_phys_0"), std::nullopt);
}

TEST(GpuCounters, RoundingToOneDecimal) {
  EXPECT_DOUBLE_EQ(round_tenth(37.26), 37.3);
  EXPECT_DOUBLE_EQ(round_tenth(99.94), 99.9);
  // A tie goes upward: 0.25 becomes 2.5 tenths, then 3. Rounding ties to even would give 0.2.
  EXPECT_DOUBLE_EQ(round_tenth(0.25), 0.3);
  EXPECT_DOUBLE_EQ(round_tenth(100.0), 100.0);
}

TEST(GpuCounters, CombinedOnRecordedSamples) {
  const std::string a = "luid_0x00000000_0x0000d1f2";
  const std::string b = "LUID_0X00000000_0X0000BEEF";  // capitals join too
  // Three of these six do not come out: the render driver, the one without a name and the one with
  // zero memory. The rest keep their order.
  std::vector<EnumeratedAdapter> adapters = {
      {"GPU A", 8 * kMiB, 45.5, 0, 0xD1F2},         {"Microsoft Basic Render Driver", 1, std::nullopt, 0, 1},
      {"", 4 * kMiB, std::nullopt, 0, 2},           {"GPU Zero", 0, std::nullopt, 0, 3},
      {"GPU B", 4 * kMiB, std::nullopt, 0, 0xBEEF}, {"GPU C", 2 * kMiB, std::nullopt, 0, 0xC},
  };
  CounterSample sample;
  // Engine 0 of the first adapter is shared by two processes, 60 + 70 = 130, which is held to 100.
  // For the second, the -5 does not pull 37.26 down. The last instance names no adapter and joins
  // nothing.
  sample.engines = {{"pid_1_" + a + "_phys_0_eng_0_engtype_3D", 60.0},
                    {"pid_2_" + a + "_phys_0_eng_0_engtype_3D", 70.0},
                    {"pid_2_" + a + "_phys_0_eng_3_engtype_Copy", 20.0},
                    {"pid_3_" + b + "_PHYS_0_ENG_1_ENGTYPE_VIDEODECODE", 37.26},
                    {"pid_3_" + b + "_PHYS_0_ENG_2", -5.0},
                    {"no luid here_eng_0", 50.0}};
  // Memory is summed over the phys parts, 3 + 1.5 = 4.5 MiB, and capped at the adapter's total, so
  // 9 MiB becomes 4.
  sample.memory = {{"luid_0x00000000_0x0000d1f2_phys_0", 3.0 * kMiB},
                   {"luid_0x00000000_0x0000d1f2_phys_1", 1.5 * kMiB},
                   {b + "_phys_0", 9.0 * kMiB}};
  auto out = combine(adapters, sample);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (CounterAdapter{"GPU A", 8 * kMiB, 4 * kMiB + kMiB / 2, 100.0, 45.5}));
  EXPECT_EQ(out[1], (CounterAdapter{"GPU B", 4 * kMiB, 4 * kMiB, 37.3, std::nullopt}));  // memory above the total
  // Without samples the utilization is absent rather than 0, while used memory is 0.
  EXPECT_EQ(out[2], (CounterAdapter{"GPU C", 2 * kMiB, 0, std::nullopt, std::nullopt}));

  CounterSample negative;
  negative.engines = {{"pid_3_" + b + "_phys_0_eng_2", -5.0}};
  negative.memory = {{b, -100.0}};
  out = combine(adapters, negative);
  // A negative sample is still a sample, so the result is 0 and not absent.
  EXPECT_EQ(out[1].utilization, 0.0);
  EXPECT_EQ(out[1].used, 0u);

  out = combine(adapters, std::nullopt);  // no counter query
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (CounterAdapter{"GPU A", 8 * kMiB, 0, std::nullopt, 45.5}));
  EXPECT_TRUE(combine({adapters[1], adapters[2]}, sample).empty());
  EXPECT_TRUE(gpu_counters::adapters().empty());  // Linux has no counters
}

TEST(PhysicalMemory, MeminfoFigures) {
  // The kernel's kB are units of 1024 bytes. The available figure comes from MemAvailable, not
  // MemFree, and a missing line counts as 0.
  auto m = platform::parse_meminfo("MemTotal:       16318476 kB\nMemFree:  100 kB\nMemAvailable:    9001234 kB\n");
  EXPECT_EQ(m, (platform::PhysicalMemory{16318476ull * 1024, 9001234ull * 1024}));
  EXPECT_EQ(platform::parse_meminfo("MemFree: 1 kB\n"), (platform::PhysicalMemory{0, 0}));
  auto live = platform::physical_memory();
  EXPECT_GT(live.total, 0u);
  EXPECT_LE(live.available, live.total);
}

TEST(SmallFile, WholeUpToItsCapAndKernelFilesWithoutASize) {
  testing::TempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  // The cap is inclusive: ten bytes fit a cap of 10.
  EXPECT_EQ(platform::read_small_file(dir / "ten", 10), "0123456789");
  EXPECT_EQ(platform::read_small_file(dir / "ten", 9), std::nullopt);  // never cut short
  EXPECT_EQ(platform::read_small_file(dir / "missing", 10), std::nullopt);
  // The kernel reports a size of 0 for its files; the read must not trust it.
  auto stat = platform::read_small_file("/proc/self/stat", 64 * 1024);
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

}  // namespace
}  // namespace tessivar::hardware
