#include "dir_ops.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace zb::patch {

namespace {

bool is_dir_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// mkdir -p: 0 or the errno of the step that failed. An entry that exists but
// is not a folder (after following links) is EEXIST, as mkdir says of it.
int create_dir_all(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path) return err;
    if (const int parent_err = create_dir_all(parent); parent_err != 0) return parent_err;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  if (err == EEXIST && is_dir_following_links(path)) return 0;
  return err;
}

std::error_code remove_entry(const std::filesystem::path& path) {
  std::error_code ec;
  // remove_all looks at each entry without following it, the first included.
  std::filesystem::remove_all(path, ec);
  return ec;
}

}  // namespace zb::patch
