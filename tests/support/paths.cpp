/*
 * Gives tests the tree locations the build compiled in, scratch folders below the build tree, and
 * whole-file reads and writes. Folder helpers pass on the exceptions of std::filesystem, while
 * set_immutable answers false when it fails. replace_file goes through write_file and then a
 * rename.
 */
#include "tests/support/paths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "common/unique_fd.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zb::testing {

std::filesystem::path source_dir() { return ZB_SOURCE_DIR; }
std::string python_program() { return ZB_PYTHON3; }
std::filesystem::path binary_dir() { return ZB_BINARY_DIR; }

std::filesystem::path make_temp_dir(const char* prefix) {
  auto base = binary_dir() / "tmp";
  std::filesystem::create_directories(base);
  // mkdtemp overwrites the six X's in place, so templ holds the real folder name by the time it is
  // returned.
  std::string templ = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

std::string read_file(const std::filesystem::path& path) {
  // In large blocks: a character at a time takes seconds for a program of
  // megabytes under the sanitizers.
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::string block(1 << 20, '\0');
  // A short last block makes read() fail yet leaves its length in gcount(): a file of 1.5 MiB
  // gives one full block, then 524288 bytes from a failed read, and the next round's count of 0
  // ends the loop.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block, 0, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // In the same folder, because a rename replaces its target in one step only within one file
  // system.
  const std::filesystem::path tmp = path.string() + ".tmp";
  write_file(tmp, bytes);
  std::filesystem::rename(tmp, path);
}

void make_junk_folder(const std::filesystem::path& at, const std::filesystem::path& file,
                      const std::filesystem::path& folder) {
  std::filesystem::create_directories(at / "inner");
  write_file(at / "inner" / "x", "junk");
  std::filesystem::create_symlink(file, at / "inner" / "to-file");
  std::filesystem::create_directory_symlink(folder, at / "to-folder");
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool set_immutable(const std::filesystem::path& path, bool on) {
  // Read-only, since an immutable file cannot be opened for writing and must still be reachable to
  // clear the flag; O_NONBLOCK keeps a pipe from blocking the open.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace zb::testing
