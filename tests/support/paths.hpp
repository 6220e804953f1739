#pragma once
// Where the source tree and the build tree lie, and small file helpers for
// tests that need fixtures.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace zb::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A fresh, empty folder under the build tree, removed by the caller's fixture.
std::filesystem::path make_temp_dir(const char* prefix);

// Whole files as bytes; a file that cannot be read reads as empty.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The names in a folder (not recursive).
std::set<std::string> names_in(const std::filesystem::path& dir);

// chattr +i / -i on a file or folder, the one thing that stops root from
// changing it; false where the file system cannot.
bool set_immutable(const std::filesystem::path& path, bool on);

}  // namespace zb::testing
