// Compiled into every test binary (not the support library, whose unused
// objects the linker would drop): tests write to children that end, and a
// broken pipe must fail the write as it does in the engine, not end the run.
#include "platform/broken_pipe.hpp"

namespace {

const bool kBrokenPipeIgnored = [] {
  tessivar::platform::ignore_broken_pipe();
  return true;
}();

}  // namespace
