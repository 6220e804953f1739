// Whole patch runs on real files against the local HTTPS test server, each
// figure beside its peer measured in the same run. Prints figures only.
//
//   bench_patch_run [--mib N] [--files N] [--small N] [--keep DIR] [--skip-install]
//
// - install: MB/s of a fresh install by zb-patch-run, beside curl fetching
//   the same chunk files with --parallel --parallel-max 8; the install's peak
//   RSS, and bytes of memory per chunk of the manifest (against a small
//   release).
// - verify: GB/s of the scan with one thread and with all cores over the
//   installed files (in the page cache), beside b3sum --no-mmap
//   --num-threads 1 and b3sum with all threads over the same files.
// - cancel: time from setting the cancel flag to run_patch returning, in
//   each cancellable phase.
// - no-op: a run that changes nothing over --small files (10,000).
// - records: the installed version read from the no-op install's record,
//   beside records of 1 GiB damaged at their first bytes and after a 900 MB
//   version, and one of 900 MB read to its end: time and peak RSS.
// The release (default 2 GiB in a few hundred files) is made with the
// engine's own chunker and kept in --keep (default build/bench-data).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/url.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunk_url.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/install.hpp"
#include "zb-patch/install_records.hpp"
#include "zb-patch/layout.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/scan.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace patch = zb::patch;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::uint64_t parse_u64(const char* text) {
  std::uint64_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

void fill_pseudo_random(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  // Seeds must not differ by multiples of the step, or the streams are shifted copies.
  std::uint64_t state = seed * 0x2545f4914f6cdd1d;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
  }
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct ChildRun {
  int status = -1;
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs a program with its output sent to files in `log_dir`.
ChildRun run_child(const std::vector<std::string>& words, const fs::path& log_dir) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (log_dir / "child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (log_dir / "child.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ChildRun run;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  struct rusage usage {};
  while (::wait4(pid, &run.status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = seconds_since(start);
  run.max_rss_kb = usage.ru_maxrss;
  return run;
}

bool ok(const ChildRun& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// A release made with the engine's chunker: files under src/, chunks under
// chunks/<aa>/<hash>, the signed manifest at rel/manifest.json.
struct BenchRelease {
  fs::path dir;
  std::vector<fs::path> chunk_files;
  std::uint64_t bytes = 0;
  std::size_t chunk_count = 0;
  std::string public_key;
};

std::optional<BenchRelease> make_release(const fs::path& dir, std::size_t files, std::uint64_t file_size,
                                         const patch::Chunking& chunking) {
  BenchRelease release{dir, {}, files * file_size, 0, {}};
  const auto manifest_path = dir / "rel" / "manifest.json";
  const auto cdc = patch::FastCdc::create({chunking.min_size, chunking.avg_size, chunking.max_size}).value();
  patch::Manifest m;
  m.format = 1;
  m.version = "1.0.0";
  m.launch = "bin/game";
  m.chunking = chunking;
  m.chunk_base = std::string(patch::kDefaultChunkBase);
  const bool cached = fs::exists(manifest_path) && fs::exists(dir / "release.pub");
  std::vector<std::uint8_t> data(file_size);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = i == 0 ? "bin/game" : fmt::format("paks/{:03}/data{:05}.pak", i % 97, i);
    fill_pseudo_random(data, i + 1);
    // Some shared content, as real releases have.
    if (i % 7 == 3 && file_size > 4096) std::memset(data.data() + file_size / 2, 0, file_size / 8);
    patch::FileEntry entry{file_size, {}};
    for (const auto& e : patch::split_buffer(cdc, data)) {
      const auto piece = std::span<const std::uint8_t>(data).subspan(e.offset, e.length);
      const auto hash = patch::hash_bytes(piece);
      entry.chunks.push_back(hash);
      if (m.chunk_sizes.emplace(hash, e.length).second) {
        const auto chunk_file = dir / "chunks" / patch::chunk_url_path(hash);
        release.chunk_files.push_back(chunk_file);
        if (!cached) write_bytes(chunk_file, piece);
      }
    }
    m.files.emplace(path, std::move(entry));
  }
  release.chunk_count = m.chunk_sizes.size();
  if (!cached) {
    const std::string json = patch::to_json(m);
    write_bytes(manifest_path, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    const auto key = dir / "release.key";
    const auto pub = dir / "release.pub";
    fs::remove(key);
    fs::remove(pub);
    if (!ok(run_child({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}, dir)) ||
        !ok(run_child({"minisign", "-S", "-s", key.string(), "-m", manifest_path.string()}, dir))) {
      fmt::print(stderr, "bench_patch_run: minisign failed (is it installed?)\n");
      return std::nullopt;
    }
  }
  std::ifstream pub(dir / "release.pub");
  std::string line;
  std::getline(pub, line);
  std::getline(pub, release.public_key);
  return release;
}

void mbps(std::string_view what, std::uint64_t bytes, double seconds, std::string_view extra = {}) {
  fmt::print("  {:<46} {:8.3f} s {:9.1f} MB/s{}\n", what, seconds, double(bytes) / seconds / 1e6, extra);
}
void gbps(std::string_view what, std::uint64_t bytes, double seconds, std::string_view extra = {}) {
  fmt::print("  {:<46} {:8.3f} s {:9.2f} GB/s{}\n", what, seconds, double(bytes) / seconds / 1e9, extra);
}

double best_of(int runs, const std::function<double()>& once) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, once());
  return best;
}

std::optional<patch::Manifest> load_manifest(const BenchRelease& r) {
  std::ifstream in(r.dir / "rel" / "manifest.json", std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto m = patch::parse_manifest(bytes);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  std::uint64_t mib = 2048;
  std::size_t files = 300;
  std::size_t small = 10000;
  bool skip_install = false;
  fs::path keep = zb::testing::binary_dir() / "bench-data";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--skip-install") skip_install = true;
    if (i + 1 >= argc) continue;
    if (a == "--mib") mib = parse_u64(argv[++i]);
    else if (a == "--files") files = std::max<std::size_t>(1, parse_u64(argv[++i]));
    else if (a == "--small") small = std::max<std::size_t>(1, parse_u64(argv[++i]));
    else if (a == "--keep") keep = argv[++i];
  }
  const patch::Chunking chunking{"fastcdc-v2020", 16384, 65536, 262144};
  const unsigned cores = patch::default_scan_threads();
  const fs::path run_patch_tool = zb::testing::binary_dir() / "tools" / "zb-patch-run";

  fmt::print("release: {} MiB in {} files, chunks {}/{}/{}; {} cores\n", mib, files, chunking.min_size,
             chunking.avg_size, chunking.max_size, cores);
  const auto big_dir = keep / fmt::format("big-{}-{}", mib, files);
  const auto start_make = Clock::now();
  auto big = make_release(big_dir, files, (mib << 20) / files, chunking);
  if (!big) return 1;
  fmt::print("  release ready in {:.1f} s: {} chunks\n", seconds_since(start_make), big->chunk_count);
  auto small_release = make_release(keep / fmt::format("small-{}", small), small, 700, {"fastcdc-v2020", 256, 1024, 4096});
  auto tiny = make_release(keep / "tiny", 1, 100000, chunking);
  if (!small_release || !tiny) return 1;

  auto server = zb::testing::TestServer::start({}, {"--files", keep.string()});
  if (!server) {
    fmt::print(stderr, "bench_patch_run: {}\n", server.error());
    return 1;
  }
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  auto client = zb::common::build_http_client("ZembrithalLauncher/bench");
  if (!client) return 1;
  const auto url_of = [&](const fs::path& release_dir) {
    return server->url("/files/" + fs::relative(release_dir, keep).generic_string() + "/rel/manifest.json");
  };
  const auto work = keep / "work";
  fs::remove_all(work);
  fs::create_directories(work);
  const auto small_dir = keep / fmt::format("small-{}-installed", small);
  const auto installed = work / "Game";

  // --- install ---------------------------------------------------------------
  fmt::print("install from the local HTTPS server:\n");
  {
    // curl: every chunk file of the release, 8 at a time, to disk.
    const auto curl_out = work / "curl";
    fs::create_directories(curl_out);
    std::ofstream config(work / "curl.config");
    const std::string base = url_of(big_dir);
    const auto manifest_url = zb::common::Url::parse(base).value();
    std::size_t n = 0;
    for (const auto& chunk : big->chunk_files) {
      const auto hash = patch::parse_chunk_hash(chunk.filename().string()).value();
      config << "url = \"" << patch::chunk_url(manifest_url, patch::kDefaultChunkBase, hash).value().href() << "\"\n"
             << "output = \"" << (curl_out / std::to_string(n++)).string() << "\"\n";
    }
    config.close();
    const auto curl = run_child({"curl", "--silent", "--fail", "--parallel", "--parallel-max", "8", "--cacert",
                                 server->ca_file().string(), "-K", (work / "curl.config").string()},
                                work);
    if (!ok(curl)) fmt::print("  curl failed (status {})\n", curl.status);
    fs::remove_all(curl_out);

    if (!skip_install) {
      const auto tool_run =
          run_child({run_patch_tool.string(), base, installed.string(), "--key", big->public_key}, work);
      if (!ok(tool_run)) fmt::print("  zb-patch-run failed: see {}\n", (work / "child.err").string());
      const auto tiny_run = run_child(
          {run_patch_tool.string(), url_of(tiny->dir), (work / "Tiny").string(), "--key", tiny->public_key}, work);
      if (ok(curl)) mbps("curl --parallel --parallel-max 8", big->bytes, curl.seconds);
      mbps("zb-patch-run install", big->bytes, tool_run.seconds,
           ok(curl) ? fmt::format("  {:.2f} of curl", curl.seconds / tool_run.seconds) : std::string());
      const long per_chunk =
          (tool_run.max_rss_kb - tiny_run.max_rss_kb) * 1024 / static_cast<long>(std::max<std::size_t>(big->chunk_count, 1));
      fmt::print("  peak RSS {:.1f} MB ({:.1f} MB for a 1-file release): about {} bytes per chunk of {}\n",
                 tool_run.max_rss_kb / 1024.0, tiny_run.max_rss_kb / 1024.0, per_chunk, big->chunk_count);
    }
  }

  auto manifest = load_manifest(*big);
  if (!manifest) return 1;
  const auto shared = std::make_shared<const patch::Manifest>(*manifest);
  const auto big_url = zb::common::Url::parse(url_of(big_dir)).value();
  if (skip_install) {
    auto r = patch::run_patch(*client, installed, big_url, shared, patch::patch_options(false), [](patch::Progress) {});
    if (!r) fmt::print("  install failed: {}\n", r.error().display());
  }

  // --- verify ------------------------------------------------------------------
  fmt::print("verify of the installed files (page cache warm):\n");
  {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : manifest->files) paths.push_back((installed / path).string());
    auto b3sum = [&](std::vector<std::string> words) {
      words.insert(words.end(), paths.begin(), paths.end());
      return run_child(words, work);
    };
    b3sum({"b3sum", "--no-mmap"});  // warms the cache
    const double b3_one = best_of(3, [&] { return b3sum({"b3sum", "--no-mmap", "--num-threads", "1"}).seconds; });
    const double b3_all = best_of(3, [&] { return b3sum({"b3sum"}).seconds; });
    const auto scan = [&](unsigned threads) {
      return best_of(3, [&] {
        std::atomic<std::uint64_t> total{0}, done{0};
        const auto start = Clock::now();
        auto plan = patch::scan_install(installed, *manifest, true, total, done, zb::common::CancelFlag(), threads);
        const double t = seconds_since(start);
        if (!plan || !plan->to_build.empty()) fmt::print("  scan did not find the install complete\n");
        return t;
      });
    };
    const double one = scan(1);
    const double all = scan(cores);
    gbps("b3sum --no-mmap --num-threads 1", big->bytes, b3_one);
    gbps("scan, 1 thread", big->bytes, one, fmt::format("  {:.2f} of b3sum --num-threads 1", b3_one / one));
    gbps("b3sum (all threads)", big->bytes, b3_all);
    gbps(fmt::format("scan, {} threads", cores), big->bytes, all, fmt::format("  {:.2f} of b3sum", b3_all / all));
    const auto start = Clock::now();
    auto verify = patch::run_patch(*client, installed, big_url, shared, patch::patch_options(true), [](patch::Progress) {});
    gbps("run_patch with verify (whole run)", big->bytes, seconds_since(start),
         verify ? std::string() : "  failed: " + verify.error().display());
  }

  // --- cancel ------------------------------------------------------------------
  fmt::print("cancel: from setting the flag to run_patch returning:\n");
  {
    const auto measure = [&](const fs::path& dir, bool verify, patch::PatchPhase phase) {
      patch::PatchOptions options = patch::patch_options(verify);
      int seen = 0;
      std::optional<Clock::time_point> set_at;
      auto r = patch::run_patch(*client, dir, big_url, shared, options, [&](patch::Progress p) {
        if (p.phase == phase && ++seen == 2 && !set_at) {
          set_at = Clock::now();
          options.cancel.set();
        }
      });
      const bool cancelled = !r && r.error() == patch::PatchError::cancelled();
      if (!set_at || !cancelled) {
        fmt::print("  {:<12} not measured ({})\n", patch::phase_text(phase), r ? "the run finished" : r.error().display());
        return;
      }
      fmt::print("  {:<12} {:8.1f} ms\n", patch::phase_text(phase), seconds_since(*set_at) * 1000);
    };
    measure(installed, true, patch::PatchPhase::scanning);
    const auto fresh = work / "Fresh";
    measure(fresh, false, patch::PatchPhase::downloading);
    measure(fresh, false, patch::PatchPhase::building);
    fs::remove_all(fresh);
  }

  // --- no-op -----------------------------------------------------------------
  fmt::print("a run that changes nothing over {} small files:\n", small);
  {
    auto small_manifest = load_manifest(*small_release);
    if (!small_manifest) return 1;
    const auto small_shared = std::make_shared<const patch::Manifest>(std::move(*small_manifest));
    const auto small_url = zb::common::Url::parse(url_of(small_release->dir)).value();
    const auto& dir = small_dir;  // kept: installing 10,000 files takes a while
    auto first = patch::run_patch(*client, dir, small_url, small_shared, patch::patch_options(false), [](patch::Progress) {});
    if (!first) fmt::print("  install failed: {}\n", first.error().display());
    // Where the time goes: each phase from its first report to the next phase's.
    std::vector<double> best_phase(5, 1e300);
    const double t = best_of(5, [&] {
      std::vector<double> first(4, -1);
      const auto start = Clock::now();
      auto r = patch::run_patch(*client, dir, small_url, small_shared, patch::patch_options(false),
                                [&](patch::Progress p) {
                                  auto& at = first[static_cast<std::size_t>(p.phase)];
                                  if (at < 0) at = seconds_since(start);
                                });
      const double end = seconds_since(start);
      if (!r || r->files_rebuilt != 0) fmt::print("  the run changed something\n");
      const double marks[] = {0, first[0], first[1], first[2], first[3], end};
      for (std::size_t i = 0; i < 5; ++i) best_phase[i] = std::min(best_phase[i], marks[i + 1] - marks[i]);
      return end;
    });
    fmt::print("  {:<46} {:8.1f} ms\n", "no-op run (best of 5)", t * 1000);
    fmt::print("    checks, layout, lock {:.1f} ms; scanning {:.1f} ms; planning and downloading {:.1f} ms;\n"
               "    building {:.1f} ms; finalizing {:.1f} ms\n",
               best_phase[0] * 1000, best_phase[1] * 1000, best_phase[2] * 1000, best_phase[3] * 1000,
               best_phase[4] * 1000);
  }
  // --- records ---------------------------------------------------------------
  // Each look in a child of its own, which sends back its time and how far
  // its peak resident size rose above what it had at the start.
  fmt::print("the installed version from the install record:\n");
  {
    struct Look {
      double seconds = -1;
      long rss_growth_kb = 0;
    };
    const auto look = [](const fs::path& dir) {
      Look seen;
      int pipe_fds[2];
      if (::pipe(pipe_fds) != 0) return seen;
      const pid_t pid = ::fork();
      if (pid == 0) {
        struct rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        (void)patch::installed_version(dir);
        Look out{seconds_since(start), 0};
        struct rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        out.rss_growth_kb = after.ru_maxrss - before.ru_maxrss;
        const bool sent = ::write(pipe_fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
        ::_exit(sent ? 0 : 1);
      }
      ::close(pipe_fds[1]);
      if (pid > 0 && ::read(pipe_fds[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen = Look{};
      ::close(pipe_fds[0]);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      return seen;
    };
    // An install record that begins with `head`, then holds `string_bytes`
    // bytes of a string and after them `tail`, then zero bytes up to `size`.
    const auto write_record = [&](const std::string& name, std::string_view head, std::size_t string_bytes,
                                  std::string_view tail, std::uintmax_t size) {
      const auto dir = work / name;
      const auto record = dir / patch::kStateDirName / patch::kStateFileName;
      fs::create_directories(record.parent_path());
      {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << head;
        const std::string block(std::size_t{1} << 20, 'a');
        for (std::size_t left = string_bytes; left > 0; left -= std::min(left, block.size())) {
          out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
        }
        out << tail;
      }
      if (fs::file_size(record) < size) fs::resize_file(record, size);
      return dir;
    };
    const auto valid_size = fs::file_size(small_dir / patch::kStateDirName / patch::kStateFileName);
    const std::pair<std::string, fs::path> looks[] = {
        {fmt::format("valid record of {:.1f} MB", double(valid_size) / 1e6), small_dir},
        {"record of 1 GiB damaged at its first bytes",
         write_record("DamagedFirst", "{x", 0, "", patch::kRecordSizeLimit - 1)},
        // The reader would keep the version: the damage (the zero bytes)
        // follows 900 MB of it.
        {"record of 1 GiB damaged after a 900 MB version",
         write_record("DamagedAfterVersion", R"({"manifest":{"format":1,"version":")", 900'000'000, "",
                      patch::kRecordSizeLimit - 1)},
        // Read to its end: a string under a key no record has, then no fields.
        {"record of 900 MB with an unknown key only",
         write_record("UnknownKeyOnly", R"({"zz":")", 900'000'000, R"("})", 0)},
    };
    for (const auto& [what, dir] : looks) {
      const Look l = look(dir);
      if (l.seconds < 0) {
        fmt::print("  {:<48} not measured\n", what);
      } else {
        fmt::print("  {:<48} {:8.1f} ms, peak RSS +{:.1f} MB\n", what, l.seconds * 1000,
                   double(l.rss_growth_kb) / 1024);
      }
      if (dir != small_dir) fs::remove_all(dir);
    }
  }

  fs::remove_all(work);
  return 0;
}
