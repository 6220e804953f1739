#pragma once
// Volumes of the kinds a player's game folder may lie on besides the
// system's own: an image file in a test's folder, formatted as exFAT (the
// usual format of SD cards and external drives) or NTFS (a drive shared
// with Windows), and mounted through Debian's FUSE driver of that format.
// Both ignore letter case in names, as Windows does (NTFS through
// lowntfs-3g's ignore_case). The exFAT driver numbers each name it is asked
// for apart, the NTFS one gives a file's own number under every name.
//
// Mounting needs root and /dev/fuse. The first volume moves the calling
// thread, and so every program the test starts from it, into a mount
// namespace of its own: a mount never outlives the test program, even one
// that is killed. Every volume is unmounted, its driver waited for and its
// loop device let go when it goes away.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace zb::testing {

enum class VolumeKind { exfat, ntfs };

const char* volume_kind_name(VolumeKind kind);

class ScratchVolume {
 public:
  // Why no volume can be mounted on this machine (not root, no /dev/fuse,
  // no mount namespace); none when they can.
  static std::optional<std::string> why_unavailable();

  // A fresh volume of `bytes` bytes in `dir`, mounted at dir/mnt.
  static zb::Result<std::unique_ptr<ScratchVolume>, std::string> make(VolumeKind kind,
                                                                       const std::filesystem::path& dir,
                                                                       std::uint64_t bytes = 64 << 20);

  ScratchVolume(const ScratchVolume&) = delete;
  ScratchVolume& operator=(const ScratchVolume&) = delete;
  ~ScratchVolume();

  // The mounted volume's top folder.
  const std::filesystem::path& root() const { return mount_point_; }

  // Unmounts and mounts the image again: nothing the driver or the kernel
  // kept of the volume in memory is left.
  zb::Result<void, std::string> remount();

 private:
  ScratchVolume(VolumeKind kind, std::filesystem::path dir);
  zb::Result<void, std::string> mount();
  zb::Result<void, std::string> unmount();

  VolumeKind kind_;
  std::filesystem::path dir_;
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  pid_t driver_ = -1;
  int mounts_ = 0;
};

}  // namespace zb::testing
