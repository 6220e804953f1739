#include "tests/support/own_folder.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/paths.hpp"

extern char** environ;

namespace zb::testing {

namespace {
constexpr const char* kMarker = "ZB_TEST_OWN_FOLDER";
}

std::optional<int> rerun_from_own_folder(int /*argc*/, char** argv) {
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
  argv[0] = path.data();
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    std::fprintf(stderr, "could not run %s: %s\n", path.c_str(), std::strerror(rc));
    fs::remove_all(dir, ec);
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  fs::remove_all(dir, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zb::testing
