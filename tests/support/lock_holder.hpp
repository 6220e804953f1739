#pragma once
// A folder's install lock (flock) held by another process, as another
// launcher running an update of that folder would hold it, until dropped.
#include <sys/types.h>

#include <filesystem>

namespace zb::testing {

class LockHolder {
 public:
  // Takes the lock on `lock_file` (made when missing) in a child process.
  explicit LockHolder(const std::filesystem::path& lock_file);
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder();
  // Whether the child holds the lock (it did not when another held it).
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace zb::testing
