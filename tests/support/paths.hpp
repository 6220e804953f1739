#pragma once
// Where the source tree and the build tree lie, and small file helpers for
// tests that need fixtures.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>

namespace zb::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// The Python interpreter that runs the fixtures of testing/.
std::string python_program();
// A fresh, empty folder under the build tree, removed by the caller's fixture.
std::filesystem::path make_temp_dir(const char* prefix);
// A fresh, empty folder of mode 0700 right under /tmp (not TMPDIR, not the
// build tree), removed by the caller: for Unix sockets and runtime folders,
// whose addresses hold 108 bytes however deep the checkout lies.
// (Inline: header-only helpers such as webdriver.hpp use it too.)
inline std::filesystem::path make_socket_dir(const char* prefix) {
  std::string templ = "/tmp/zb-" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
  return templ;
}

// Whole files as bytes; a file that cannot be read reads as empty.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes the file beside its place and renames it there, so that a server
// that reads it at every request sees the old bytes or the new ones; the
// folders on the way are made.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// A folder of junk at `at`: a file in a subfolder, and links out of it to
// `file` (from the subfolder) and to `folder`, which a removal must never
// follow.
void make_junk_folder(const std::filesystem::path& at, const std::filesystem::path& file,
                      const std::filesystem::path& folder);

// The names in a folder (not recursive).
std::set<std::string> names_in(const std::filesystem::path& dir);

// chattr +i / -i on a file or folder, the one thing that stops root from
// changing it; false where the file system cannot.
bool set_immutable(const std::filesystem::path& path, bool on);

}  // namespace zb::testing
