// tessivar-runtime-double: puts the local runtime's double where the engine
// of this HOME finds its installed runtime, for the browser suites. The
// double then reads its scenario from TESSIVAR_FAKE_RUNTIME_SCENARIO of the
// engine that starts it.
#include "doubles/fake_runtime.hpp"
#include "paths/paths.hpp"

int main() { return tessivar::doubles::FakeRuntime::install(tessivar::paths::runtime_dir()) ? 0 : 1; }
