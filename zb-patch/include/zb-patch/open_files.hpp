#pragma once
// How many files one patch run or uninstall may hold open at once, taken
// from the process's open-file limit when the run begins: the scan's walks
// and the files it hashes, the download connections, the build's batches of
// staged files and the commit's walks all draw on it, so a run keeps within
// the limit however many files and folders the game has. A share of what the
// limit leaves stays for the rest of the program (the launcher's other work,
// a record being read, a name lookup). A part too small for its work does it
// with less at once, more slowly; one user always gets its turn.
#include <cstddef>

namespace zb::patch {

class OpenFileBudget {
 public:
  explicit constexpr OpenFileBudget(std::size_t files) noexcept : files_(files) {}

  // The budget of a run that begins now, from the open-file limit and the
  // descriptors this process holds already.
  static OpenFileBudget left_now() noexcept;

  std::size_t files() const noexcept { return files_; }

  // How many of `wanted` users fit when each holds `each` files at once,
  // beside `kept` files held for other things: from 1 to `wanted`.
  std::size_t users(std::size_t wanted, std::size_t each, std::size_t kept = 0) const noexcept;

  // The files each of `users` users may hold at once beside `kept`; at
  // least 1.
  std::size_t share(std::size_t users, std::size_t kept = 0) const noexcept;

 private:
  // What is left beside `kept`.
  std::size_t room(std::size_t kept) const noexcept { return files_ > kept ? files_ - kept : 0; }

  std::size_t files_;
};

}  // namespace zb::patch
