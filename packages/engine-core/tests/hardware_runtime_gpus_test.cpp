/*
 * Checks how GPU entries are picked out of a runtime's log text. Whole logs and single lines go
 * through runtime_gpus, while parse_size and log_field, which handle one size text and one key of
 * a line, have tables of their own. A line yields a GPU only with the "inference compute" message,
 * a library other than the CPU, and readable total and available sizes. Name and description may
 * be missing, which leaves the name empty.
 */
#include "hardware/runtime_gpus.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::hardware {
namespace {

constexpr std::uint64_t kGiB = 1073741824;

// Lines in the shape the runtime writes them: an older one with name only,
// a newer one with description, type and the library in capitals.
constexpr std::string_view kOldLine =
    "time=2026-03-02T09:14:07.118+01:00 level=INFO source=types.go:130 msg=\"inference compute\" "
    "id=GPU-6a1f0c2e library=cuda variant=v12 compute=8.9 driver=12.4 name=\"NVIDIA GeForce RTX 4090\" "
    "total=\"24.0 GiB\" available=\"22.5 GiB\"";
// Here name holds only a device label, CUDA0, so the readable name has to come from description.
constexpr std::string_view kNewLine =
    "time=2026-03-02T09:14:07.118+01:00 level=INFO source=types.go:42 msg=\"inference compute\" id=0 "
    "filter_id=\"\" library=CUDA compute=8.6 name=CUDA0 description=\"NVIDIA GeForce RTX 3090\" "
    "libdirs=ollama,cuda_v12 driver=12.8 pci_id=0000:01:00.0 type=discrete total=\"24.0 GiB\" "
    "available=\"22.8 GiB\"";

TEST(RuntimeGpusTest, ReadsRecordedLines) {
  std::string log;
  // An ordinary log line ahead of the GPU lines must add no entry. The next two end in CRLF and
  // LF, and both endings have to be accepted.
  log += "time=2026-03-02T09:14:06.001+01:00 level=INFO source=routes.go:1 msg=\"Listening on 127.0.0.1:48500\"\n";
  log += std::string(kOldLine) + "\r\n";
  log += std::string(kNewLine) + "\n";
  auto gpus = runtime_gpus(log);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0], (RuntimeGpu{"NVIDIA GeForce RTX 4090", "cuda", false, 24 * kGiB,
                                 static_cast<std::uint64_t>(22.5 * kGiB), std::nullopt}));
  EXPECT_EQ(gpus[1].name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(gpus[1].library, "CUDA");
  // Fractions of a byte are cut off, not rounded: 22.8 * 1073741824 = 24481313587.2 becomes
  // 24481313587.
  EXPECT_EQ(gpus[1].available, static_cast<std::uint64_t>(22.8 * kGiB));
  EXPECT_FALSE(gpus[1].integrated);
}

// An empty gpu means that the line must give no entry at all.
struct LineCase {
  const char* what;
  std::string line;
  std::optional<RuntimeGpu> gpu;
};

// The space after the message matters: a key is recognised only after a space, so the first of the
// given fields needs it.
std::string line(std::string_view fields) {
  return std::string("level=INFO msg=\"inference compute\" ") + std::string(fields);
}

TEST(RuntimeGpusTest, OneLineTable) {
  // Broken text is fatal only in a field that is required: an unclosed quote on library drops the
  // line, the same on name just leaves the name empty. Matching of type and of units is
  // case-sensitive, so iGPU sets the integrated flag and igpu does not. A size without a unit is
  // in bytes.
  const LineCase cases[] = {
      {"cpu in capitals is no GPU", line("library=CPU total=\"31.1 GiB\" available=\"20.0 GiB\""), std::nullopt},
      {"no library", line("name=GPU total=\"1 GiB\" available=\"1 GiB\""), std::nullopt},
      {"empty description falls back to name",
       line("library=vulkan description=\"\" name=\"GPU A\" total=\"8 GiB\" available=\"7 GiB\""),
       RuntimeGpu{"GPU A", "vulkan", false, 8 * kGiB, 7 * kGiB, std::nullopt}},
      {"neither name nor description", line("library=rocm total=1024 available=512"),
       RuntimeGpu{"", "rocm", false, 1024, 512, std::nullopt}},
      {"iGPU is integrated", line("library=vulkan name=Intel type=iGPU total=\"2 GiB\" available=\"1 GiB\""),
       RuntimeGpu{"Intel", "vulkan", true, 2 * kGiB, kGiB, std::nullopt}},
      {"igpu is not", line("library=vulkan name=Intel type=igpu total=\"2 GiB\" available=\"1 GiB\""),
       RuntimeGpu{"Intel", "vulkan", false, 2 * kGiB, kGiB, std::nullopt}},
      {"unit in wrong case", line("library=cuda total=\"3 gib\" available=\"1 GiB\""), std::nullopt},
      {"unknown unit", line("library=cuda total=\"12 GiBs\" available=\"1 GiB\""), std::nullopt},
      {"no available", line("library=cuda total=\"12 GiB\""), std::nullopt},
      {"unclosed quote on the library", line("total=\"1 GiB\" available=\"1 GiB\" library=\"cuda"), std::nullopt},
      {"unclosed quote on the name only", line("library=cuda total=\"1 GiB\" available=\"1 GiB\" name=\"GPU"),
       RuntimeGpu{"", "cuda", false, kGiB, kGiB, std::nullopt}},
      {"marker missing", "level=INFO msg=\"inference\" library=cuda total=\"1 GiB\" available=\"1 GiB\"", std::nullopt},
      {"key glued to another word is not the key", line("xlibrary=cuda total=\"1 GiB\" available=\"1 GiB\""),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto gpus = runtime_gpus(c.line);
    if (!c.gpu) {
      EXPECT_TRUE(gpus.empty()) << c.what;
      continue;
    }
    // Stops the test here when the count is wrong, since the next line indexes the first entry.
    ASSERT_EQ(gpus.size(), 1u) << c.what;
    EXPECT_EQ(gpus[0], *c.gpu) << c.what;
  }
}

TEST(RuntimeGpusTest, EveryStartCountsAndEmptyLogHasNone) {
  // The same line twice gives two entries, so nothing is merged by id.
  std::string twice = std::string(kOldLine) + "\nrestart\n" + std::string(kOldLine);
  EXPECT_EQ(runtime_gpus(twice).size(), 2u);
  EXPECT_TRUE(runtime_gpus("").empty());
  EXPECT_TRUE(runtime_gpus("\n\r\n").empty());
}

TEST(RuntimeGpusTest, SizeTable) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The form is optional spaces, at most one sign, a number, then a unit that may be followed by
  // further words. Units with an i are powers of 1024 and the others powers of 1000, so 1.5 KiB is
  // 1536 and 8.5 GB is 8500000000. Fractions of a byte are dropped, negative sizes become 0, and
  // anything too large stays at the 64-bit maximum.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"24.0 GiB", 25769803776ull},
      {"1024", 1024},
      {"8.5 GB", 8500000000ull},
      {"512 B", 512},
      {"1.5 KiB", 1536},
      {"2 TiB", 2199023255552ull},
      {"7 MB extra words", 7000000},
      {"+3 KB", 3000},
      {"  1 MiB", 1048576},
      {"0.9", 0},
      {"-5 GiB", 0},
      {"1e30 TiB", kMax},
      {"1e400", kMax},
      {"3 gib", std::nullopt},
      {"12 GiBs", std::nullopt},
      {"", std::nullopt},
      {"GiB", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12abc GiB", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size(text), bytes) << text;
}

TEST(RuntimeGpusTest, FieldForms) {
  EXPECT_EQ(log_field("a x=1 y=\"two words\" z=", "y"), "two words");
  EXPECT_EQ(log_field("a x=1 y=2", "x"), "1");
  EXPECT_EQ(log_field("a z=", "z"), "");
  // Spaces after the equals sign are skipped, so the next word becomes the value. Only the end of
  // the text gives an empty one.
  EXPECT_EQ(log_field("a z=   later", "z"), "later");
  EXPECT_EQ(log_field("x=1", "x"), std::nullopt);  // a space must come first
  EXPECT_EQ(log_field("a y=\"open", "y"), std::nullopt);
  // The first occurrence wins, even a later duplicate with a value.
  EXPECT_EQ(log_field("a k=1 k=2", "k"), "1");
}

}  // namespace
}  // namespace tessivar::hardware
