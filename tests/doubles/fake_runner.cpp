/*
 * Gives tests the program's path, taken from the TESSIVAR_FAKE_RUNNER_PROGRAM macro.
 */
#include "doubles/fake_runner.hpp"

namespace tessivar::doubles {

std::filesystem::path fake_runner_program() { return TESSIVAR_FAKE_RUNNER_PROGRAM; }

}  // namespace tessivar::doubles
