#include "tests/support/patch_release.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"

extern char** environ;

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
using common::UniqueFd;

fs::path publisher_script() { return source_dir() / "testing" / "publish_release.py"; }

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `python3 args...` to its end, collecting both output streams (read
// together, so that neither pipe can fill up and stall the tool).
std::expected<ToolRun, std::string> run_python(const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  std::vector<std::string> words{"python3"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(fmt::format("starting python3: {}", std::strerror(rc)));

  ToolRun run;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::expected<std::string, std::string> run_publisher(const std::vector<std::string>& args) {
  std::vector<std::string> full{publisher_script().string()};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_python(full);
  if (!run) return std::unexpected(run.error());
  if (run->exit_status != 0)
    return std::unexpected(fmt::format("publish_release.py exited with {}: {}", run->exit_status, run->err));
  while (!run->out.empty() && (run->out.back() == '\n' || run->out.back() == '\r')) run->out.pop_back();
  return std::move(run->out);
}

// Escapes what is not an unreserved URL character, keeping "/".
std::string escape_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::strchr("-._~/", c) != nullptr;
    out += plain && u != 0 ? std::string(1, c) : fmt::format("%{:02X}", u);
  }
  return out;
}

}  // namespace

std::expected<SigningKey, std::string> make_signing_key(const fs::path& dir) {
  auto line = run_publisher({"keygen", dir.string()});
  if (!line) return std::unexpected(line.error());
  return SigningKey{dir / "release.key", dir / "release.pub", std::move(*line)};
}

std::expected<SigningKey, std::string> shared_signing_key() {
  static std::mutex mutex;
  static OwnedFolder folder;
  static std::optional<std::expected<SigningKey, std::string>> key;
  std::lock_guard lock(mutex);
  if (!key) {
    folder = OwnedFolder(make_temp_dir("release-key"));
    key = make_signing_key(folder.path());
  }
  return *key;
}

std::expected<PublishedRelease, std::string> publish_release(const fs::path& src, const fs::path& out,
                                                             const SigningKey& key, const PublishOptions& options) {
  std::vector<std::string> args{"publish",
                                "--src", src.string(),
                                "--out", out.string(),
                                "--version", options.version,
                                "--launch", options.launch,
                                "--secret-key", key.secret_key.string(),
                                "--min", std::to_string(options.min_size),
                                "--avg", std::to_string(options.avg_size),
                                "--max", std::to_string(options.max_size)};
  if (options.chunk_base) {
    // "=" keeps a base that starts with "-" a value.
    args.push_back("--chunk-base=" + *options.chunk_base);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  auto printed = run_publisher(args);
  if (!printed) return std::unexpected(printed.error());
  PublishedRelease release;
  release.manifest_path = *printed;
  release.signature_path = release.manifest_path;
  release.signature_path += ".minisig";
  const auto relative = fs::relative(release.manifest_path, out);
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(fmt::format("the manifest {} is not under {}", *printed, out.string()));
  release.url_path = "/live/" + escape_path(relative.generic_string());
  return release;
}

std::expected<void, std::string> sign_manifest(const fs::path& manifest, const SigningKey& key) {
  auto done = run_publisher({"sign", "--secret-key", key.secret_key.string(), manifest.string()});
  if (!done) return std::unexpected(done.error());
  return {};
}

fs::path published_chunk_path(const fs::path& out, const patch::ChunkHash& hash) {
  const auto hex = patch::hash_hex(hash);
  return out / "chunks" / hex.substr(0, 2) / hex;
}

std::expected<TestServer, std::string> start_patch_server(const fs::path& release_dir) {
  return TestServer::start(source_dir() / "testing" / "patch_server.py", {"--release", release_dir.string()});
}

std::string manifest_url(const TestServer& server, const PublishedRelease& release) {
  return server.url(release.url_path);
}

void write_tree(const fs::path& root, const FileTree& files) {
  for (const auto& [relative, bytes] : files) {
    const auto path = root / fs::path(relative);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
}

FileTree read_tree(const fs::path& root, const std::set<std::string>& skip) {
  FileTree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root);
    if (it.depth() == 0 && skip.contains(relative.generic_string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) tree.emplace(relative.generic_string(), read_file(it->path()));
  }
  return tree;
}

std::string random_bytes(std::size_t length, std::uint64_t seed) {
  // splitmix64: fast, and every seed gives its own stream.
  std::uint64_t state = seed;
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; i += 8) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < length; ++k) out[i + k] = static_cast<char>(z >> (8 * k));
  }
  return out;
}

}  // namespace zb::testing
