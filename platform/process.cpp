#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/error_text.hpp"
#include "common/result.hpp"

extern char** environ;

namespace zb::platform {

namespace {

struct EntryEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;  // into `entries`, ended by a null
};

// Set once, before any thread that starts programs exists; read only since.
const EntryEnvironment* entry_environment = nullptr;

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return actions_ok_ && attributes_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

}  // namespace

void keep_entry_environment() {
  if (entry_environment != nullptr) return;
  static EntryEnvironment kept;
  for (char** e = environ; *e != nullptr; ++e) kept.entries.emplace_back(*e);
  for (auto& entry : kept.entries) kept.pointers.push_back(entry.data());
  kept.pointers.push_back(nullptr);
  entry_environment = &kept;
}

void hold_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, all below it being open. No
    // O_CLOEXEC: the standard three are the ones started programs inherit.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

zb::Result<pid_t, std::string> spawn_process(std::vector<std::string> words,
                                             const std::filesystem::path& working_dir, bool search_path) {
  // exec would end each word at its first NUL: refused, not passed cut.
  for (const auto& w : words) {
    if (w.find('\0') != std::string::npos) return std::unexpected(common::os_error_text(EINVAL));
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok()) return std::unexpected(common::os_error_text(ENOMEM));
  if (!working_dir.empty()) {
    if (const int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), working_dir.c_str()); rc != 0) {
      return std::unexpected(common::os_error_text(rc));
    }
  }
  // Libraries (libcurl's sockets among them) do not all open their
  // descriptors close-on-exec: the child closes everything above the
  // standard three itself, so it can inherit no lock and no socket.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3); rc != 0) {
    return std::unexpected(common::os_error_text(rc));
  }
  // The launcher's signal state is its own (its libraries ignore SIGPIPE,
  // a thread may block signals): the program starts with every signal at
  // its default and none blocked.
  sigset_t every;
  sigfillset(&every);
  sigset_t none;
  sigemptyset(&none);
  if (const int rc = ::posix_spawnattr_setsigdefault(setup.attributes(), &every); rc != 0) {
    return std::unexpected(common::os_error_text(rc));
  }
  if (const int rc = ::posix_spawnattr_setsigmask(setup.attributes(), &none); rc != 0) {
    return std::unexpected(common::os_error_text(rc));
  }
  if (const int rc = ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
      rc != 0) {
    return std::unexpected(common::os_error_text(rc));
  }
  char* const* env = entry_environment != nullptr ? entry_environment->pointers.data() : environ;
  pid_t pid = -1;
  // glibc reports a failed chdir or exec of the child as the result, so a
  // missing or unrunnable program is an error here, not a child that exits
  // 127. The PATH search uses the launcher's own PATH.
  const int rc = search_path ? ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(), env)
                             : ::posix_spawn(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(), env);
  if (rc != 0) return std::unexpected(common::os_error_text(rc));
  return pid;
}

namespace detail {

struct ProgramWatch {
  std::string name;
  StartedProgram::Clock::time_point started_at;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> status;  // the wait status, once reaped
};

}  // namespace detail

StartedProgram::Clock::time_point StartedProgram::started_at() const { return watch_->started_at; }

std::optional<std::string> StartedProgram::failure_by(Clock::time_point until) const {
  std::unique_lock lock(watch_->mutex);
  watch_->ended.wait_until(lock, until, [&] { return watch_->status.has_value(); });
  if (!watch_->status) return std::nullopt;
  const int status = *watch_->status;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return fmt::format("{} exited with code {}", watch_->name, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fmt::format("{} was ended by signal {}", watch_->name, WTERMSIG(status));
  return std::nullopt;
}

zb::Result<StartedProgram, std::string> start_watched(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args, bool search_path) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  auto watch = std::make_shared<detail::ProgramWatch>();
  watch->name = program.string();
  watch->started_at = StartedProgram::Clock::now();
  auto pid = spawn_process(std::move(words), {}, search_path);
  if (!pid) return std::unexpected(std::move(pid.error()));
  // Nobody has to wait for the program; this thread reaps it when it ends.
  std::thread([pid = *pid, watch] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(watch->mutex);
    watch->status = status;
    watch->ended.notify_all();
  }).detach();
  return StartedProgram(std::move(watch));
}

zb::Result<void, std::string> start_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args, bool search_path) {
  auto started = start_watched(program, args, search_path);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

}  // namespace zb::platform
