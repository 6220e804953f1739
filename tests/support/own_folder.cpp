/*
 * Runs the program a second time from a fresh folder, with an environment variable telling the two
 * runs apart, and hands the second run's exit code back to main.
 */
#include "tests/support/own_folder.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"

namespace zb::testing {

namespace {
constexpr const char* kMarker = "ZB_TEST_OWN_FOLDER";
}

std::optional<int> rerun_from_own_folder(int /*argc*/, char** argv) {
  // A run that finds the variable set is the copy; without this check each copy would start
  // another.
  if (std::getenv(kMarker) != nullptr) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = make_temp_dir(("own-" + self.filename().string()).c_str());
  const fs::path copy = dir / self.filename();
  // A hard link costs nothing; a copy serves where the folders differ in
  // file system.
  std::error_code ec;
  fs::create_hard_link(self, copy, ec);
  if (ec) fs::copy_file(self, copy);
  ::setenv(kMarker, dir.c_str(), 1);
  std::string path = copy.string();
  std::vector<std::string> args{path};
  for (int i = 1; argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  const auto started = start_child(args);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    fs::remove_all(dir, ec);
    return 1;
  }
  const int code = wait_child(*started);
  // Removed only after the wait, as the copy runs from this folder. The error_code form does not
  // throw on a failed removal, so the exit code is still returned.
  fs::remove_all(dir, ec);
  return code;
}

}  // namespace zb::testing
