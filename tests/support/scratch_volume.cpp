/*
 * Builds a volume from an image file: make() checks the machine, sizes and formats the image, then
 * mount() starts the FUSE driver as a child process and waits until the mount shows. A positive
 * driver_ means there is a mount to undo, and unmount() resets it to -1 even when it reports
 * trouble. remount() runs both over the same image, so the files stay while the driver is new.
 */
#include "tests/support/scratch_volume.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_run.hpp"

namespace zb::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds each run of a helper tool; one killed at the limit has a nonzero status, which run_tool
// turns into an error.
constexpr std::chrono::milliseconds kToolLimit = 60s;
// How long a driver may take to mount or to end after its unmount.
constexpr std::chrono::milliseconds kDriverLimit = 60s;

// The tools of the file systems live in sbin, which a test's PATH may lack.
std::string program(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

zb::Result<std::string, std::string> run_tool(const std::string& name, const std::vector<std::string>& args) {
  auto ran = run_program(program(name), args, kToolLimit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_status != 0) {
    return std::unexpected(fmt::format("{} ended with {}: {}{}", name, ran->exit_status, ran->out, ran->err));
  }
  // losetup prints the device name with a newline, which would spoil it as an argument.
  std::string out = std::move(ran->out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// 0 stands for a path that cannot be examined, which mount() takes as not mounted yet.
dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The mount namespace of this thread's own, entered once; why not, or none.
const std::optional<std::string>& private_mounts() {
  // Run once per program, and a failure is kept like a success. unshare() moves only the calling
  // thread, so the first call belongs on the thread that will mount and start programs.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0) return fmt::format("no mount namespace of its own: {}", std::strerror(errno));
    // Nothing mounted here is seen outside, nor outlives the program.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fmt::format("mounts cannot be made private: {}", std::strerror(errno));
    }
    return std::nullopt;
  }();
  return why;
}

}  // namespace

const char* volume_kind_name(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::exfat: return "exFAT";
    case VolumeKind::ntfs: return "NTFS";
  }
  return "?";
}

std::optional<std::string> ScratchVolume::why_unavailable() {
  if (::geteuid() != 0) return std::string("mounting a volume needs root");
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return fmt::format("/dev/fuse cannot be opened: {}", std::strerror(errno));
  ::close(fuse);
  // Last, because it has a lasting effect: a machine that fails the checks above keeps its
  // namespace, while success leaves the thread in a private one.
  return private_mounts();
}

// The paths are built from the member dir_, which is declared before them; the parameter has been
// moved from by then.
ScratchVolume::ScratchVolume(VolumeKind kind, fs::path dir)
    : kind_(kind), dir_(std::move(dir)), image_(dir_ / "volume.img"), mount_point_(dir_ / "mnt") {}

zb::Result<std::unique_ptr<ScratchVolume>, std::string> ScratchVolume::make(VolumeKind kind, const fs::path& dir,
                                                                             std::uint64_t bytes) {
  if (auto why = why_unavailable()) return std::unexpected(*why);
  std::unique_ptr<ScratchVolume> volume(new ScratchVolume(kind, dir));
  std::error_code ec;
  fs::create_directories(volume->mount_point_, ec);
  if (ec) return std::unexpected(fmt::format("making {}: {}", volume->mount_point_.string(), ec.message()));
  {
    // Opening with "wb" creates the file or empties an old one, and resize_file then extends it
    // with zeros: the default 64 << 20 gives 67108864 bytes.
    std::FILE* image = std::fopen(volume->image_.c_str(), "wb");
    if (image == nullptr) return std::unexpected(fmt::format("making {}", volume->image_.string()));
    std::fclose(image);
    fs::resize_file(volume->image_, bytes, ec);
    if (ec) return std::unexpected(fmt::format("sizing {}: {}", volume->image_.string(), ec.message()));
  }
  const std::string image = volume->image_.string();
  zb::Result<std::string, std::string> made;
  switch (kind) {
    case VolumeKind::exfat: made = run_tool("mkfs.exfat", {image}); break;
    // mkntfs refuses a plain file without --force; --fast skips zeroing the volume.
    case VolumeKind::ntfs: made = run_tool("mkntfs", {"--force", "--fast", "--quiet", image}); break;
  }
  if (!made) return std::unexpected(made.error());
  if (auto mounted = volume->mount(); !mounted) return std::unexpected(mounted.error());
  return volume;
}

ScratchVolume::~ScratchVolume() {
  if (driver_ > 0) (void)unmount();
}

zb::Result<void, std::string> ScratchVolume::remount() {
  if (auto unmounted = unmount(); !unmounted) return unmounted;
  return mount();
}

zb::Result<void, std::string> ScratchVolume::mount() {
  const std::string image = image_.string();
  const std::string at = mount_point_.string();
  // The exFAT driver wants a block device: a loop device over the image,
  // let go at once, which the kernel then detaches when the driver closes it.
  std::string device;
  if (kind_ == VolumeKind::exfat) {
    auto attached = run_tool("losetup", {"--find", "--show", image});
    if (!attached) return std::unexpected("no loop device: " + attached.error());
    device = *attached;
  }
  std::vector<std::string> argv;
  switch (kind_) {
    // -d keeps it in the foreground, at the price of a log of every call.
    case VolumeKind::exfat: argv = {program("mount.exfat-fuse"), "-d", device, at}; break;
    // no_detach does for this driver what -d does above: the started pid stays the driver's, so
    // waitpid() on it tells when it ends.
    case VolumeKind::ntfs: argv = {program("lowntfs-3g"), "-o", "ignore_case,no_detach", image, at}; break;
  }
  // Numbered, so that a remount keeps the earlier log: driver-1.log, then driver-2.log.
  const fs::path log = dir_ / fmt::format("driver-{}.log", ++mounts_);
  auto started = start_child(argv,
                             {ChildFd::file(0, "/dev/null", O_RDONLY),
                              ChildFd::file(1, log, O_WRONLY | O_CREAT | O_TRUNC),
                              ChildFd::file(2, log, O_WRONLY | O_CREAT | O_APPEND)},
                             std::nullopt, kDieWithParent);
  const auto let_go_of_device = [&] {
    if (!device.empty()) (void)run_tool("losetup", {"--detach", device});
  };
  if (!started) {
    let_go_of_device();
    return std::unexpected(started.error());
  }
  driver_ = *started;

  // Mounted once the folder lies on another device than its parent.
  const dev_t outside = device_of(dir_);
  int status = 0;
  bool ended = false;
  const bool settled = eventually(
      [&] {
        // waitpid() also reaps the child, so its pid is spent once this is true, and driver_ must
        // be cleared below before anything waits for it or signals it again.
        ended = ::waitpid(driver_, &status, WNOHANG) == driver_;
        const dev_t now = device_of(mount_point_);
        return ended || (now != 0 && now != outside);
      },
      kDriverLimit);
  // Not before this point: until the driver has opened the loop device, a detach could free it too
  // early.
  let_go_of_device();
  if (ended) {
    driver_ = -1;
    return std::unexpected(
        fmt::format("{} ended with {} before it mounted: {}", argv[0], exit_code(status), read_file(log)));
  }
  if (!settled) {
    (void)unmount();
    return std::unexpected(fmt::format("{} did not mount in time: {}", argv[0], read_file(log)));
  }
  return {};
}

zb::Result<void, std::string> ScratchVolume::unmount() {
  // Also a guard: with -1, waitpid() would take any child and kill() would signal every process it
  // may.
  if (driver_ <= 0) return {};
  std::string trouble;
  if (::umount2(mount_point_.c_str(), 0) != 0) {
    // A busy volume refuses the plain unmount. The reason is noted before the lazy detach below,
    // which may change errno and lets the volume go once its last user is gone.
    trouble = fmt::format("unmounting {}: {}", mount_point_.string(), std::strerror(errno));
    (void)::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  // The driver writes out what it holds and ends once its volume is gone.
  int status = 0;
  if (!eventually([&] { return ::waitpid(driver_, &status, WNOHANG) == driver_; }, kDriverLimit)) {
    ::kill(driver_, SIGKILL);
    (void)wait_child(driver_);
    trouble += " the driver did not end after its unmount";
  }
  driver_ = -1;
  if (!trouble.empty()) return std::unexpected(trouble);
  return {};
}

}  // namespace zb::testing
