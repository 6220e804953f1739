#pragma once
// Replacing a small file of our own whole: the bytes go to a temporary file
// in the same folder, which is flushed to disk and renamed over the file;
// then the folder is flushed. A rename within one folder is atomic, so a
// reader sees the old file or the new one, never a mix.
//
// Guaranteed:
// - A crash of the process or of the system at any moment leaves the file as
//   it was or whole with the new bytes: never empty, short or mixed.
// - After a failure the file is as it was.
// - Success means the new file is in place and its bytes are on the disk.
//   The folder flush that makes the rename itself survive a power cut is not
//   reported: when it fails the new file is still in place, and a power cut
//   may then bring back the old one (whole).
// - The temporary file is made with O_EXCL | O_NOFOLLOW, and the file itself
//   is never opened: whatever stands under either name (a link, a pipe, a
//   device) is never written through or waited on.
// - A random temporary file is held locked (common/temp_files.hpp) until its
//   rename, and each replace under random names first removes the ones of
//   its file's pattern that no running replace holds. Where the file system
//   takes no locks, the replace goes on without them and removes none.
//
// Not guaranteed:
// - That no temporary file is left after a crash between its creation and
//   the rename. The next replace of the same file removes it (a fixed name
//   always, a random one once nobody holds it, where there are locks).
// - Order between two writers of one file: the last rename wins, so callers
//   serialise their own writes.
// - Owner, extended attributes and ACLs of the replaced file; its mode only
//   when asked for.
// - Anything for a reader that holds the old file open: it keeps the old
//   bytes.
// The folder must exist; it is not created.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zb::common {

enum class ReplaceLinks {
  // The entry under the file's name is replaced, whatever it is: a link
  // there becomes the file, and what it pointed at is left alone.
  entry,
  // Links are followed to a regular file (or to nothing yet), which is
  // replaced where it lies, so the links stay links. A chain that ends in
  // anything else falls back to replacing the named entry.
  follow_to_file,
};

struct ReplacePolicy {
  // The temporary file's name in the file's folder. Empty: a fresh random
  // name "<file name>.<16 hex digits>.tmp", removed again after a failure.
  // Set: that one name; whatever stands there is removed first, and after a
  // failure it is left for the next replace to remove.
  std::string temp_name;
  ReplaceLinks links = ReplaceLinks::entry;
  // The new file takes the mode of the regular file it replaces, as long as
  // that lets its owner read and write it; any other (and a new file, or
  // keep_mode false) gets new_mode through the umask.
  bool keep_mode = false;
  mode_t new_mode = 0666;
};

enum class ReplaceStep { creating, writing, syncing, replacing };

// In place of an errno: a write that stored nothing.
inline constexpr int kWroteNothing = -1;

struct ReplaceError {
  ReplaceStep step;
  // The temporary file (the folder when no name was chosen yet); the file
  // for `replacing`.
  std::filesystem::path path;
  int error;  // errno, or kWroteNothing
};

zb::Result<void, ReplaceError> replace_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                       const ReplacePolicy& policy);

}  // namespace zb::common
