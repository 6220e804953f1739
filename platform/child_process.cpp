#include "platform/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"

extern char** environ;

namespace zb::platform {

namespace {

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap_in_background();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_in_background(); }

std::optional<int> ChildProcess::wait() {
  if (pid_ < 0) return std::nullopt;
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

void ChildProcess::reap_in_background() noexcept {
  if (pid_ < 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the launcher ends.
  }
}

std::expected<ChildProcess, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& working_dir) {
  // The child changes folder before exec, so a relative program would be
  // looked for below the new folder.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  std::vector<std::string> words{absolute.native()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (!actions.ok()) return std::unexpected(os_error_text(ENOMEM));
  if (const int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str()); rc != 0) {
    return std::unexpected(os_error_text(rc));
  }
  // Libraries (libcurl's sockets among them) do not all open their
  // descriptors close-on-exec: the child closes everything above the
  // standard three itself, so it can inherit no lock and no socket.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    return std::unexpected(os_error_text(rc));
  }
  pid_t pid = -1;
  // glibc reports a failed chdir or exec of the child as the result.
  const int rc = ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  return ChildProcess(pid);
}

}  // namespace zb::platform
