#pragma once
// Running a piece of a test as an ordinary user sees files: tests run as
// root here, and root reads and writes files whatever their mode says.
#include <functional>

namespace zb::testing {

// Runs `work` on a thread of its own whose effective capabilities lack
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH (capabilities belong to one
// thread; threads it starts inherit them), then joins it. The rest of the
// program keeps its own. False, without running `work`, when they cannot be
// dropped.
bool run_without_file_override(const std::function<void()>& work);

}  // namespace zb::testing
