/*
 * Builds a signed release for the updater tests and puts it where a local test server can find it.
 * A test makes a key pair, starts the server, publishes package bytes to get back a URL and a
 * signature, puts both into a JSON description, and writes that into the server's release
 * directory. Signing is done by the external minisign program, run through a general helper that
 * captures its output under a time limit. Failures of that program come back as error strings,
 * while the std::filesystem calls used here throw.
 */
#include "tests/platform/update_release.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/json_writer.hpp"
#include "common/unique_fd.hpp"
#include "platform/updater.hpp"
#include "tests/support/paths.hpp"

// POSIX leaves this declaration to the program; it is passed on so that the child inherits the
// environment.
extern char** environ;

namespace zb::testing {

namespace fs = std::filesystem;
using common::UniqueFd;

// Runs a program to its end and collects its two output streams separately. An error is returned
// only when the pipes or the start fail; a program that runs and fails, or is killed at the limit,
// still gives a ProgramRun, so callers must check exit_status.
std::expected<ProgramRun, std::string> run_program(const fs::path& program, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of words, so they are taken only after the last insert:
  // growing the vector could move the strings.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty stdin, a child that asks for input sees the end of file instead of waiting at a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would not see the end of the streams
  // after the child exits.
  out_write.reset();
  err_write.reset();
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return std::unexpected(fmt::format("starting {}: {}", program.string(), std::strerror(rc)));

  ProgramRun run;
  // Fixed once, so that each pass waits only for the time left and steady output cannot extend the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up alone must also reach the read that
      // returns 0 and closes the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so the finished stream is ignored while the other is
        // still read. UniqueFd still owns the real descriptor.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported the way shells do it: SIGKILL, signal 9, gives 137.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Reads in blocks of 1 MiB. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string read_large_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string bytes;
  std::string block(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(block, 0, static_cast<std::size_t>(n));
  }
}

int closed_port() {
  // Bound but never listening: a connection to it is refused.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port was left at zero, so the kernel chose a free one at bind; getsockname tells which.
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over and padded to four characters: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (const auto rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Turns a nonzero exit into an error that carries both output streams. A run killed after 30
// seconds arrives as status 137 and so fails here too.
std::expected<void, std::string> run_minisign(const std::vector<std::string>& args) {
  auto run = run_program("minisign", args, std::chrono::seconds(30));
  if (!run) return std::unexpected(run.error());
  if (run->exit_status != 0) {
    return std::unexpected(fmt::format("minisign exited with {}: {}{}", run->exit_status, run->out, run->err));
  }
  return {};
}

}  // namespace

std::expected<UpdateKey, std::string> make_update_key(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path pub = dir / "update.pub";
  const fs::path secret = dir / "update.key";
  // -W makes a secret key without a password, so later signing needs no prompt.
  if (auto made = run_minisign({"-G", "-W", "-p", pub.string(), "-s", secret.string()}); !made) {
    return std::unexpected(made.error());
  }
  UpdateKey key{secret, base64(read_file(pub))};
  // 152 characters are 38 groups of four, so a public key file of 112 to 114 bytes passes.
  if (key.pubkey.size() != 152) return std::unexpected(fmt::format("unexpected key form: {}", key.pubkey));
  return key;
}

std::expected<TestServer, std::string> start_update_server() {
  return TestServer::start(source_dir() / "testing" / "update_server.py");
}

fs::path release_dir(const TestServer& server) { return server.state_dir() / "release"; }

std::string description_url(const TestServer& server) { return server.url("/launcher/latest.json"); }

// Writes the package under the release directory and signs it there. The returned signature is the
// raw text of the signature file; description_json does the base64 encoding, so callers must not
// encode it first.
std::expected<PublishedPackage, std::string> publish_package(const TestServer& server, const UpdateKey& key,
                                                             std::string_view name, std::string_view bytes,
                                                             SignatureKind kind) {
  const fs::path dir = release_dir(server) / "packages";
  fs::create_directories(dir);
  const fs::path file = dir / name;
  write_file(file, bytes);
  fs::permissions(file, fs::perms(0755));
  const fs::path signature = dir / fmt::format("{}.minisig", name);
  // Removes what an earlier publish under the same name left, so an old signature cannot be taken
  // for the new one.
  fs::remove(signature);
  std::vector<std::string> args{"-S", "-s", key.secret_key.string(), "-m", file.string(), "-x", signature.string(),
                                "-t", fmt::format("launcher package {}", name)};
  if (kind == SignatureKind::legacy) args.emplace_back("-l");
  if (auto signed_ = run_minisign(args); !signed_) {
    return std::unexpected(signed_.error());
  }
  return PublishedPackage{server.url(fmt::format("/launcher/packages/{}", name)), read_file(signature)};
}

void write_description(const TestServer& server, std::string_view json) {
  const fs::path dir = release_dir(server);
  fs::create_directories(dir);
  // In one step: the server may be reading the old one.
  write_file(dir / "latest.json.tmp", json);
  fs::rename(dir / "latest.json.tmp", dir / "latest.json");
}

// Describes a single platform, under the key the updater itself reports for the running build.
// Without notes the member is left out altogether, while an empty string is still written.
std::string description_json(std::string_view version, const std::optional<std::string>& notes, std::string_view url,
                             std::string_view signature) {
  common::json::Writer out;
  out.begin_object();
  out.key("version").string(version);
  if (notes) out.key("notes").string(*notes);
  out.key("pub_date").string("2025-10-14T10:00:00Z");
  out.key("platforms").begin_object();
  out.key(platform::update_platform_key()).begin_object();
  out.key("url").string(url);
  out.key("signature").string(base64(signature));
  out.end_object();
  out.end_object();
  out.end_object();
  return std::move(out).take();
}

}  // namespace zb::testing
