#pragma once
// The temporary files a writer makes beside a file it replaces, named by a
// pattern of its own: a fixed prefix, a run of random lowercase hex digits,
// a fixed suffix. A writer holds its file locked (flock) from its creation
// until it is done with it, so that a sweep, by another process or thread,
// removes only what writers that are gone (killed before their rename) left.
// The lock serves the sweep alone: where the file system takes no locks (an
// NFS home without a lock daemon answers ENOLCK), the writer goes on without
// it, and sweeps there remove nothing.
//
// Guaranteed:
// - A made file is new (O_EXCL, never one that stood there), locked where
//   the file system takes locks, and still under its name when it is handed
//   over: a sweep that took it before the lock does not count.
// - A sweep removes only regular files whose name fits the pattern exactly,
//   opened without following a link and without waiting on a pipe, and only
//   while it holds their lock: never a link, nor what it names, nor a folder,
//   nor a file a live writer holds. A lock it cannot take for another reason
//   than a holder ends the sweep.
// Not guaranteed: anything for a writer that does not lock its file; a
// sweep of a folder that cannot be listed does nothing; on a file system
// without locks, what killed writers left stays.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace zb::common {

struct TempPattern {
  std::string prefix;
  std::size_t digits = 16;  // lowercase hex, at most 16
  std::string suffix;

  bool matches(std::string_view name) const;
};

struct LockedTemp {
  std::string name;  // in the folder it was made in
  UniqueFd fd;       // open for writing, holding the lock where there are locks
};

// A new file in the folder `dir_fd` (O_PATH will do) under a fresh random
// name of `pattern`, made with `mode` through the umask. The error is an
// errno value (EEXIST when every name tried was taken).
zb::Result<LockedTemp, int> make_locked_temp(int dir_fd, const TempPattern& pattern, mode_t mode);

// Removes from the folder `dir_fd` (O_PATH will do) every file of `pattern`
// that no writer holds. Failures are skipped silently.
void remove_unheld_temps(int dir_fd, const TempPattern& pattern);

}  // namespace zb::common
