#pragma once
// Where the source tree and the build tree lie, for tests that need fixtures.
#include <filesystem>

namespace zb::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A fresh, empty folder under the build tree, removed by the caller's fixture.
std::filesystem::path make_temp_dir(const char* prefix);

}  // namespace zb::testing
