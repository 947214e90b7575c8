// The file digest behind downloads and the runtime installer, on the pool.
#include "packs/sha256_file.hpp"

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>

namespace tessivar::packs {
namespace {

TEST(PackSha256File, HashesWholeFilesAndNamesWhatCouldNotBeRead) {
  testing::TempDir dir;
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  // Many reads, the last one short.
  std::string many;
  for (int i = 0; many.size() < 8192 * 5 + 17; ++i) many += std::to_string(i * 7919) + ",";
  const struct {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::string expected;                 // the digest, or the start of the error
  } cases[] = {
      {"an empty file", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a file of many blocks", many, crypto::hex(crypto::sha256(many))},
      {"a missing file", std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / c.name;
    if (c.content) testing::put(file, *c.content);
    auto digest = testing::run_coro(io, sha256_file(pool, file));
    ASSERT_TRUE(digest);
    if (c.content) {
      ASSERT_TRUE(*digest) << digest->error();
      EXPECT_EQ(**digest, c.expected);
    } else {
      ASSERT_FALSE(*digest);
      EXPECT_TRUE(digest->error().starts_with(c.expected)) << digest->error();
    }
  }
}

}  // namespace
}  // namespace tessivar::packs
