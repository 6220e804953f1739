/*
 * Prepares signed releases for tests by running a Python publisher script as a child process and
 * turning what it prints into paths and URLs. The calls build on one another: a signing key comes
 * first, publish_release() uses it, and manifest_url() joins the resulting path to a running
 * server. A failing script comes back as an error string, whereas write_tree() throws. The tree
 * and byte helpers fill folders with known content and read folders back into the same form.
 */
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

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_run.hpp"

extern char** environ;

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
using common::UniqueFd;

fs::path publisher_script() { return source_dir() / "testing" / "publish_release.py"; }

// Returns the script's standard output without its trailing line breaks, so that a printed path
// can be used as it stands.
zb::Result<std::string, std::string> run_publisher(const std::vector<std::string>& args) {
  std::vector<std::string> full{publisher_script().string()};
  full.insert(full.end(), args.begin(), args.end());
  // No time limit: the benchmark's release takes minutes to publish.
  auto run = run_program(python_program(), full, std::nullopt);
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
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative; the cast makes it 195, which is
    // written as %C3.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::strchr("-._~/", c) != nullptr;
    // strchr also finds the terminating null of its string, so a zero byte counts as plain above;
    // the test of u sends it to the escape as %00.
    out += plain && u != 0 ? std::string(1, c) : fmt::format("%{:02X}", u);
  }
  return out;
}

}  // namespace

zb::Result<SigningKey, std::string> make_signing_key(const fs::path& dir) {
  auto line = run_publisher({"keygen", dir.string()});
  if (!line) return std::unexpected(line.error());
  return SigningKey{dir / "release.key", dir / "release.pub", std::move(*line)};
}

// The key is made once per program, under the mutex. A failure is kept too, so later callers get
// the same error without another run. The folder is static as well because the returned paths
// point into it.
zb::Result<SigningKey, std::string> shared_signing_key() {
  static std::mutex mutex;
  static OwnedFolder folder;
  static std::optional<zb::Result<SigningKey, std::string>> key;
  std::lock_guard lock(mutex);
  if (!key) {
    folder = OwnedFolder(make_temp_dir("release-key"));
    key = make_signing_key(folder.path());
  }
  return *key;
}

zb::Result<PublishedRelease, std::string> publish_release(const fs::path& src, const fs::path& out,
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
  // += extends the file name itself, where /= would add a path component: a/m.json becomes
  // a/m.json.minisig.
  release.signature_path += ".minisig";
  const auto relative = fs::relative(release.manifest_path, out);
  // A first component of ".." means the manifest lies outside the output folder. With out as /r,
  // /r/a/m gives a/m and passes, while /x/m gives ../x/m and is refused.
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(fmt::format("the manifest {} is not under {}", *printed, out.string()));
  release.url_path = "/live/" + escape_path(relative.generic_string());
  return release;
}

zb::Result<void, std::string> sign_manifest(const fs::path& manifest, const SigningKey& key) {
  auto done = run_publisher({"sign", "--secret-key", key.secret_key.string(), manifest.string()});
  if (!done) return std::unexpected(done.error());
  return {};
}

fs::path published_chunk_path(const fs::path& out, const patch::ChunkHash& hash) {
  // The first two hex digits name a subfolder and the file keeps the whole hash, so one starting
  // ab12 lies in chunks/ab under its full name.
  const auto hex = patch::hash_hex(hash);
  return out / "chunks" / hex.substr(0, 2) / hex;
}

zb::Result<TestServer, std::string> start_patch_server(const fs::path& release_dir) {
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
    // Flushing here brings out a late write error, such as a full disk, which the stream's
    // destructor would swallow. A failed open is caught here too, since the stream is then already
    // in a failed state.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
}

FileTree read_tree(const fs::path& root, const std::set<std::string>& skip) {
  FileTree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root);
    // Depth 0 means directly below root, so a skipped name "a" leaves out root/a and everything
    // under it, but not root/b/a.
    if (it.depth() == 0 && skip.contains(relative.generic_string())) {
      it.disable_recursion_pending();
      continue;
    }
    // Folders get no entry of their own, so an empty one leaves no trace in the result.
    if (it->is_regular_file()) tree.emplace(relative.generic_string(), read_file(it->path()));
  }
  return tree;
}

std::string random_bytes(std::size_t length, std::uint64_t seed) {
  // splitmix64: fast, and every seed gives its own stream.
  std::uint64_t state = seed;
  std::string out(length, '\0');
  // Each step yields eight bytes, lowest first; a length of 10 takes two steps, the second filling
  // only bytes 8 and 9. A shorter result is therefore a prefix of a longer one from the same seed.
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
