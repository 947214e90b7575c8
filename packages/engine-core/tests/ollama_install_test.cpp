// Where the runtime installer's download address comes from.
#include "ollama/install.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::ollama {
namespace {

TEST(RuntimeDownload, TheTestHookReplacesTheBuiltAddress) {
  testing::ScopedEnv url("TESSIVAR_TEST_URL_RUNTIME_DOWNLOAD", "http://127.0.0.1:9/runtime.tgz");
  EXPECT_EQ(build_install_settings().url, "http://127.0.0.1:9/runtime.tgz");
}

}  // namespace
}  // namespace tessivar::ollama
