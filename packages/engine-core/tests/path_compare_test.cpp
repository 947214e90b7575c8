/*
 * Checks path comparison component by component: lies_under accepts a folder itself and what is
 * below it, while same_path needs both component lists to be equal.
 */
#include "paths/compare.hpp"

#include <gtest/gtest.h>

namespace tessivar::paths {
namespace {

TEST(PathCompare, ComparesByComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool under;
  };
  // Repeated slashes, "." and a trailing slash drop out, so "//home/./u//runtime/x" compares as
  // home, u, runtime, x. Whole components must match, which keeps runtime2 outside runtime.
  const Case cases[] = {
      {"/home/u/.tessivar/engine/runtime/ollama", "/home/u/.tessivar/engine/runtime", true},
      {"/home/u/.tessivar/engine/runtime", "/home/u/.tessivar/engine/runtime", true},  // itself
      {"/home/u/.tessivar/engine/runtime2/ollama", "/home/u/.tessivar/engine/runtime", false},
      {"/home/u/.tessivar/engine/runtime-old/x", "/home/u/.tessivar/engine/runtime", false},
      {"/home/U/.tessivar/engine/runtime/x", "/home/u/.tessivar/engine/runtime", false},  // case counts
      {"//home/./u//runtime/x", "/home/u/runtime/", true},
      {"/home/u", "/home/u/runtime", false},
      {"home/u/runtime/x", "/home/u/runtime", false},  // relative is not absolute
      {"/a/../b", "/b", false},                        // ".." is a component like any other
  };
  for (const auto& c : cases) EXPECT_EQ(lies_under(c.inner, c.outer), c.under) << c.inner << " in " << c.outer;

  // A leading slash still counts here, although doubled and trailing ones do not.
  EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
}

}  // namespace
}  // namespace tessivar::paths
