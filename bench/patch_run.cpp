// Whole patch runs on real files against the local HTTPS test server and
// nginx on loopback, each figure beside its peer measured in the same run.
// Prints figures only.
//
//   bench_patch_run [--mib N] [--files N] [--small N] [--many N] [--keep DIR] [--skip-install]
//                   [--only SECTION,...]
//
// --only runs just the sections named (install, many, verify, cancel, no-op,
// records), and the installs they start from.
// - install: MB/s of a fresh install by zb-patch-run, beside curl fetching
//   the same chunk files with --parallel --parallel-max 8; the install's peak
//   RSS, and bytes of memory per chunk of the manifest (against a small
//   release). Then the same release and one of 1 GiB in 128 files from
//   nginx, each beside curl from nginx, with the peak RSS.
// - many files: a first install of 10,000 files of 150 bytes from nginx,
//   beside curl fetching the same chunks and beside writing the same files
//   with one sync at the end.
// - verify: GB/s of the scan with one thread and with all cores over the
//   installed files (in the page cache), beside b3sum --no-mmap
//   --num-threads 1 and b3sum with all threads over the same files; then
//   zb-patch-run --verify over the 1 GiB release beside eight single-thread
//   b3sum processes at once (reading the files, and mapping them), with the
//   chunker's AVX-512 kernel and without it (ZB_CUT_SEARCH=plain).
// - cancel: time from setting the cancel flag to run_patch returning, in
//   each cancellable phase.
// - no-op: a run that changes nothing over --small files (10,000), in this
//   process; then zb-patch-run over --small and --many files (100,000),
//   beside find -printf over the tree plus Python's json.load of its
//   install record, with the peak RSS per file, and the time of a run over
//   a 1-file release, which every run pays, also with the system's CA
//   bundle trusted beside the test CA.
// - records: the installed version read from the no-op install's record,
//   beside records of 1 GiB damaged at their first bytes and after a 900 MB
//   version, and one of 900 MB read to its end: time and peak RSS. Then
//   zb-patch-run's runs and uninstalls of a 1-file release over valid
//   records of many small entries (64 MB of stamps outside the manifest,
//   pending.json of 1.5 M and 7 M short paths), each beside the same over
//   the install's own record and beside json.load of the record: time and
//   peak RSS.
// Every release (default 2 GiB in a few hundred files) is made with the
// engine's own chunker and kept in --keep (default build/bench-data), and so
// are the installs the runs that change nothing look at. nginx is installed
// with apt-get when it is missing; without it, the figures from nginx are
// left out and the others come from the local HTTPS server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "bench/loopback_nginx.hpp"
#include "bench/release_shape.hpp"
#include "common/http.hpp"
#include "common/unique_fd.hpp"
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
#include "zb-patch/src/by_path.hpp"
#include "zb-patch/src/cut_search.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace patch = zb::patch;
namespace search = zb::patch::cut_search;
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
  Clock::time_point started{};  // when a measuring helper started the program
};

enum class Output { logged, dropped };
// A child's peak RSS (ru_maxrss) starts at the resident size of the process
// that forked it, this bench with its releases in memory. So the children
// whose memory counts start through a fresh, small copy of this program
// (kMeasuredChild) that forks them and writes their exit status, time and
// peak RSS to a report file.
enum class Rss { unmeasured, measured };
constexpr std::string_view kMeasuredChild = "--measured-child";

// Python's json.load of the file named first, printing the seconds it took:
// the peer of reading a record.
constexpr const char* kJsonLoad =
    "import json, sys, time\n"
    "start = time.perf_counter()\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    json.load(f)\n"
    "print(time.perf_counter() - start)\n";

// Prints the time the installed version takes to read from `dir`'s record
// and the growth of the peak RSS meanwhile, in KiB.
constexpr std::string_view kLookAtRecord = "--look-at-record";

int look_at_record(const char* dir) {
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  (void)patch::installed_version(dir);
  const double seconds = seconds_since(start);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  fmt::print("{} {}\n", seconds, after.ru_maxrss - before.ru_maxrss);
  return 0;
}

int measured_child(const char* report, char** words) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execvp(words[0], words);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // The start too: the helper's own start and end are no part of the run.
  std::ofstream(report) << status << ' ' << seconds_since(start) << ' ' << usage.ru_maxrss << ' '
                        << start.time_since_epoch().count() << '\n';
  return 0;
}

// Starts a program with its standard error in `log_dir`/child.err and its
// standard output in `log_dir`/child.out (or nowhere); -1 when it cannot.
// With `error_pipe`, standard error goes to that descriptor instead.
pid_t spawn_child(const std::vector<std::string>& words, const fs::path& log_dir, Output output, Rss rss,
                  int error_pipe = -1) {
  std::vector<std::string> copy = words;
  if (rss == Rss::measured) {
    const std::vector<std::string> helper{fs::read_symlink("/proc/self/exe").string(), std::string(kMeasuredChild),
                                          (log_dir / "child.rusage").string()};
    copy.insert(copy.begin(), helper.begin(), helper.end());
  }
  std::vector<char*> argv;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1,
                                   output == Output::logged ? (log_dir / "child.out").c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (error_pipe >= 0)
    posix_spawn_file_actions_adddup2(&actions, error_pipe, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, (log_dir / "child.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void wait_child(pid_t pid, ChildRun& run) {
  struct rusage usage {};
  while (::wait4(pid, &run.status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.max_rss_kb = usage.ru_maxrss;
}

// The measured program's figures in place of its helper's.
void take_report(const fs::path& log_dir, ChildRun& run) {
  std::ifstream in(log_dir / "child.rusage");
  ChildRun seen;
  Clock::rep started = 0;
  if (in >> seen.status >> seen.seconds >> seen.max_rss_kb >> started) {
    seen.started = Clock::time_point(Clock::duration(started));
    run = seen;
  } else {
    run.status = -1;
  }
  fs::remove(log_dir / "child.rusage");
}

// Runs a program with its output sent to files in `log_dir`.
ChildRun run_child(const std::vector<std::string>& words, const fs::path& log_dir, Output output = Output::logged,
                   Rss rss = Rss::unmeasured) {
  ChildRun run;
  const auto start = Clock::now();
  const pid_t pid = spawn_child(words, log_dir, output, rss);
  if (pid < 0) return run;
  wait_child(pid, run);
  run.seconds = seconds_since(start);
  if (rss == Rss::measured) take_report(log_dir, run);
  return run;
}

// Runs the programs at once; the time until the last has ended, and whether all succeeded.
std::pair<double, bool> run_together(const std::vector<std::vector<std::string>>& commands, const fs::path& log_dir) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& words : commands) pids.push_back(spawn_child(words, log_dir, Output::dropped, Rss::unmeasured));
  bool all_ok = true;
  for (const pid_t pid : pids) {
    ChildRun run;
    if (pid < 0) {
      all_ok = false;
      continue;
    }
    wait_child(pid, run);
    all_ok = all_ok && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
  }
  return {seconds_since(start), all_ok};
}

// A zb-patch-run child, with the time of the first progress report of each
// phase as its standard error delivers them.
struct EngineRun {
  ChildRun run;
  std::array<double, 4> first_report{-1, -1, -1, -1};  // by PatchPhase; -1: never reported
  std::string last_line;                                // of standard error: the error's text on a failure
};

EngineRun run_engine(const std::vector<std::string>& words, const fs::path& log_dir) {
  EngineRun engine;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return engine;
  const zb::common::UniqueFd read_end(fds[0]);
  zb::common::UniqueFd write_end(fds[1]);
  const auto start = Clock::now();
  const pid_t pid = spawn_child(words, log_dir, Output::logged, Rss::measured, write_end.get());
  write_end.reset();
  if (pid < 0) return engine;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const double at = seconds_since(start);
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string_view line(pending.data(), end);
      if (!line.empty()) engine.last_line = line;
      constexpr std::string_view key = "{\"phase\":\"";
      if (!line.starts_with(key)) continue;
      const auto name = line.substr(key.size(), line.find('"', key.size()) - key.size());
      for (std::size_t p = 0; p < engine.first_report.size(); ++p)
        if (name == patch::phase_text(static_cast<patch::PatchPhase>(p)) && engine.first_report[p] < 0)
          engine.first_report[p] = at;
    }
  }
  wait_child(pid, engine.run);
  // The marks count from before the helper's start, the run's time from the
  // program's: both clocks are the machine's one steady clock.
  take_report(log_dir, engine.run);
  const double helper_start = engine.run.started == Clock::time_point{}
                                  ? 0.0
                                  : std::chrono::duration<double>(engine.run.started - start).count();
  for (auto& mark : engine.first_report)
    if (mark >= 0) mark = std::max(0.0, mark - helper_start);
  return engine;
}

// Each reported phase from its first report to the next phase's, the time
// before the first report (the process's start, the manifest's fetch and
// check) first.
std::string phase_times(const EngineRun& e) {
  std::vector<std::pair<std::string_view, double>> marks{{"before the first report", 0}};
  for (std::size_t p = 0; p < e.first_report.size(); ++p)
    if (e.first_report[p] >= 0) marks.emplace_back(patch::phase_text(static_cast<patch::PatchPhase>(p)), e.first_report[p]);
  std::string out;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const double end = i + 1 < marks.size() ? marks[i + 1].second : e.run.seconds;
    out += fmt::format("{}{} {:.3f} s", i == 0 ? "" : "; ", marks[i].first, end - marks[i].second);
  }
  return out;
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
  patch::Manifest m = zb::bench::release_manifest(chunking);
  const bool cached = fs::exists(manifest_path) && fs::exists(dir / "release.pub");
  std::vector<std::uint8_t> data(file_size);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = zb::bench::release_path(i);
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

// curl fetching every chunk of a release from the server of `manifest_url`,
// 8 at a time, each to a file of its own in `out_dir` (removed afterwards).
ChildRun curl_chunks(const std::string& manifest_url, const std::vector<fs::path>& chunk_files,
                     const fs::path& out_dir, const fs::path& ca_file, const fs::path& work) {
  fs::create_directories(out_dir);
  const auto config_path = work / "curl.config";
  std::ofstream config(config_path);
  const auto url = zb::common::Url::parse(manifest_url).value();
  std::size_t n = 0;
  for (const auto& chunk : chunk_files) {
    const auto hash = patch::parse_chunk_hash(chunk.filename().string()).value();
    config << "url = \"" << patch::chunk_url(url, patch::kDefaultChunkBase, hash).value().href() << "\"\n"
           << "output = \"" << (out_dir / std::to_string(n++)).string() << "\"\n";
  }
  config.close();
  const auto run = run_child({"curl", "--silent", "--fail", "--parallel", "--parallel-max", "8", "--cacert",
                              ca_file.string(), "-K", config_path.string()},
                             work);
  fs::remove_all(out_dir);
  return run;
}

// The files of a bench release written into `dir` at their places, with one
// sync of the file system at the end: the disk's pace for the same files.
double write_with_one_sync(const fs::path& dir, std::size_t files, std::uint64_t file_size) {
  std::vector<std::vector<std::uint8_t>> contents(files, std::vector<std::uint8_t>(file_size));
  for (std::size_t i = 0; i < files; ++i) fill_pseudo_random(contents[i], i + 1);
  fs::create_directories(dir);
  ::sync();  // what was written before is not this peer's to flush
  const auto start = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const auto path = dir / zb::bench::release_path(i);
    fs::create_directories(path.parent_path());
    const zb::common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || ::write(fd.get(), contents[i].data(), file_size) != static_cast<ssize_t>(file_size))
      return -1;
  }
  const zb::common::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::syncfs(folder.get()) != 0) return -1;
  return seconds_since(start);
}

void print_load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  fmt::print("load average {} {} {} on {} processors\n", one, five, fifteen, std::thread::hardware_concurrency());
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
  if (argc >= 4 && argv[1] == kMeasuredChild) return measured_child(argv[2], argv + 3);
  if (argc == 3 && argv[1] == kLookAtRecord) return look_at_record(argv[2]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  std::uint64_t mib = 2048;
  std::size_t files = 300;
  std::size_t small = 10000;
  std::size_t many = 100000;
  bool skip_install = false;
  std::set<std::string, std::less<>> only;  // none: every section
  fs::path keep = zb::testing::binary_dir() / "bench-data";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--skip-install") skip_install = true;
    if (i + 1 >= argc) continue;
    if (a == "--mib") mib = parse_u64(argv[++i]);
    else if (a == "--files") files = std::max<std::size_t>(1, parse_u64(argv[++i]));
    else if (a == "--small") small = std::max<std::size_t>(1, parse_u64(argv[++i]));
    else if (a == "--many") many = std::max<std::size_t>(1, parse_u64(argv[++i]));
    else if (a == "--keep") keep = argv[++i];
    else if (a == "--only") {
      std::istringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) only.insert(name);
    }
  }
  const auto wants = [&](std::string_view section) { return only.empty() || only.contains(section); };
  const patch::Chunking chunking{"fastcdc-v2020", 16384, 65536, 262144};
  const patch::Chunking small_chunking{"fastcdc-v2020", 256, 1024, 4096};
  const unsigned cores = patch::default_scan_threads();
  const fs::path run_patch_tool = zb::testing::binary_dir() / "tools" / "zb-patch-run";

  print_load();
  fmt::print("release: {} MiB in {} files, chunks {}/{}/{}; {} cores\n", mib, files, chunking.min_size,
             chunking.avg_size, chunking.max_size, cores);
  const auto big_dir = keep / fmt::format("big-{}-{}", mib, files);
  const auto start_make = Clock::now();
  auto big = make_release(big_dir, files, (mib << 20) / files, chunking);
  if (!big) return 1;
  fmt::print("  release ready in {:.1f} s: {} chunks\n", seconds_since(start_make), big->chunk_count);
  auto small_release = make_release(keep / fmt::format("small-{}", small), small, 700, small_chunking);
  auto tiny = make_release(keep / "tiny", 1, 100000, chunking);
  // The verify release: 1 GiB in 128 files; the many-files release: 10,000 of 150 bytes;
  // the large run that changes nothing: --many files of the small release's kind.
  auto verify_release = make_release(keep / "big-1024-128", 128, (std::uint64_t{1024} << 20) / 128, chunking);
  constexpr std::size_t kSmallFiles = 10000;
  auto files150 = make_release(keep / fmt::format("files150-{}", kSmallFiles), kSmallFiles, 150, small_chunking);
  auto many_release = make_release(keep / fmt::format("small-{}", many), many, 700, small_chunking);
  if (!small_release || !tiny || !verify_release || !files150 || !many_release) return 1;

  const auto work = keep / "work";
  fs::remove_all(work);
  fs::create_directories(work);
  // One test CA for both servers, so that SSL_CERT_FILE trusts either.
  const auto pki = work / "pki";
  auto server = zb::testing::TestServer::start({}, {"--files", keep.string(), "--pki", pki.string()});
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
  std::optional<zb::bench::LoopbackNginx> nginx;
  {
    auto installed_nginx = zb::bench::install_nginx(keep / "nginx-install.log");
    auto started = installed_nginx ? zb::bench::LoopbackNginx::start(keep, pki, work / "nginx")
                                   : zb::Result<zb::bench::LoopbackNginx, std::string>(std::unexpected(installed_nginx.error()));
    if (started) nginx.emplace(std::move(*started));
    else fmt::print("nginx: not available ({}): the figures from nginx are left out\n", started.error());
  }
  // From nginx where it runs, else from the local HTTPS server.
  const auto fast_url_of = [&](const fs::path& release_dir) {
    return nginx ? nginx->url("/" + fs::relative(release_dir, keep).generic_string() + "/rel/manifest.json")
                 : url_of(release_dir);
  };
  const std::string fast_server = nginx ? "nginx" : "the local HTTPS server";
  const auto small_dir = keep / fmt::format("small-{}-installed", small);
  const auto many_dir = keep / fmt::format("small-{}-installed", many);
  const auto installed = work / "Game";
  const auto verify_dir = work / "Verify";

  // --- install ---------------------------------------------------------------
  if (wants("install")) {
    fmt::print("install from the local HTTPS server:\n");
    // curl: every chunk file of the release, 8 at a time, to disk.
    const std::string base = url_of(big_dir);
    const auto curl = curl_chunks(base, big->chunk_files, work / "curl", server->ca_file(), work);
    if (!ok(curl)) fmt::print("  curl failed (status {})\n", curl.status);

    if (!skip_install) {
      const auto tool_run = run_child({run_patch_tool.string(), base, installed.string(), "--key", big->public_key},
                                      work, Output::logged, Rss::measured);
      if (!ok(tool_run)) fmt::print("  zb-patch-run failed: see {}\n", (work / "child.err").string());
      const auto tiny_run =
          run_child({run_patch_tool.string(), url_of(tiny->dir), (work / "Tiny").string(), "--key", tiny->public_key},
                    work, Output::logged, Rss::measured);
      if (ok(curl)) mbps("curl --parallel --parallel-max 8", big->bytes, curl.seconds);
      mbps("zb-patch-run install", big->bytes, tool_run.seconds,
           ok(curl) ? fmt::format("  {:.2f} of curl", curl.seconds / tool_run.seconds) : std::string());
      const long per_chunk =
          (tool_run.max_rss_kb - tiny_run.max_rss_kb) * 1024 / static_cast<long>(std::max<std::size_t>(big->chunk_count, 1));
      fmt::print("  peak RSS {:.1f} MB ({:.1f} MB for a 1-file release): about {} bytes per chunk of {}\n",
                 tool_run.max_rss_kb / 1024.0, tiny_run.max_rss_kb / 1024.0, per_chunk, big->chunk_count);
    }
  }

  // --- install from nginx ------------------------------------------------------
  // The same releases from a server that is not the bottleneck; the 1 GiB
  // install stays for the verify below.
  const auto install_beside_curl = [&](const BenchRelease& release, const fs::path& dir) {
    const std::string base = fast_url_of(release.dir);
    ::sync();  // neither pays for the writes of what ran before
    const auto curl = curl_chunks(base, release.chunk_files, work / "curl", server->ca_file(), work);
    ::sync();
    const auto engine = run_engine({run_patch_tool.string(), base, dir.string(), "--key", release.public_key}, work);
    fmt::print("  the release {} ({} MiB):\n", release.dir.filename().string(), release.bytes >> 20);
    if (ok(curl)) mbps("curl --parallel --parallel-max 8", release.bytes, curl.seconds);
    else fmt::print("  curl failed (status {})\n", curl.status);
    if (!ok(engine.run)) {
      fmt::print("  zb-patch-run failed: {}\n", engine.last_line);
      return;
    }
    mbps("zb-patch-run install", release.bytes, engine.run.seconds,
         ok(curl) ? fmt::format("  {:.2f} of curl", curl.seconds / engine.run.seconds) : std::string());
    fmt::print("    peak RSS {:.1f} MiB; {}\n", engine.run.max_rss_kb / 1024.0, phase_times(engine));
  };
  if (nginx && wants("install")) {
    fmt::print("install from nginx on loopback (HTTP/1.1):\n");
    if (!skip_install) {
      install_beside_curl(*big, work / "GameNginx");
      fs::remove_all(work / "GameNginx");
    }
    install_beside_curl(*verify_release, verify_dir);
  } else if (wants("verify")) {
    const auto r = run_child({run_patch_tool.string(), fast_url_of(verify_release->dir), verify_dir.string(), "--key",
                              verify_release->public_key},
                             work);
    if (!ok(r)) fmt::print("  the install of the verify release failed: see {}\n", (work / "child.err").string());
  }

  // --- first install of many small files ---------------------------------------
  if (nginx && wants("many")) {
    const std::size_t count = kSmallFiles;
    fmt::print("first install of {} files of 150 bytes from nginx (best of 2):\n", count);
    const std::string base = fast_url_of(files150->dir);
    double curl = 1e300, written = 1e300, engine = 1e300;
    std::optional<EngineRun> best_engine;
    for (int run = 0; run < 2; ++run) {
      ::sync();
      const auto c = curl_chunks(base, files150->chunk_files, work / "curl", server->ca_file(), work);
      if (ok(c)) curl = std::min(curl, c.seconds);
      const double w = write_with_one_sync(work / "Written", count, 150);
      if (w >= 0) written = std::min(written, w);
      fs::remove_all(work / "Written");
      ::sync();  // the engine's flushes are its own
      const auto dir = work / "Many";
      const auto e = run_engine({run_patch_tool.string(), base, dir.string(), "--key", files150->public_key}, work);
      fs::remove_all(dir);
      if (!ok(e.run)) {
        fmt::print("  zb-patch-run failed: {}\n", e.last_line);
        continue;
      }
      if (e.run.seconds < engine) {
        engine = e.run.seconds;
        best_engine = e;
      }
    }
    const auto per_second = [&](double seconds) { return fmt::format("  {:8.0f} files/s", double(count) / seconds); };
    fmt::print("  {:<46} {:8.3f} s{}\n", "curl --parallel --parallel-max 8 (the chunks)", curl, per_second(curl));
    fmt::print("  {:<46} {:8.3f} s{}\n", "the same files written, one sync at the end", written, per_second(written));
    if (best_engine) {
      fmt::print("  {:<46} {:8.3f} s{}\n", "zb-patch-run install", engine, per_second(engine));
      fmt::print("    {}; peak RSS {:.1f} MiB\n", phase_times(*best_engine), best_engine->run.max_rss_kb / 1024.0);
      fmt::print("  engine / (curl + write with one sync): {:.2f} (aim <= 1.5)\n", engine / (curl + written));
    }
  }

  auto manifest = load_manifest(*big);
  if (!manifest) return 1;
  const auto shared = std::make_shared<const patch::Manifest>(*manifest);
  const auto big_url = zb::common::Url::parse(url_of(big_dir)).value();
  if ((skip_install || !wants("install")) && (wants("verify") || wants("cancel"))) {
    auto r = patch::run_patch(*client, installed, big_url, shared, patch::patch_options(false), [](patch::Progress) {});
    if (!r) fmt::print("  install failed: {}\n", r.error().display());
  }

  // --- verify ------------------------------------------------------------------
  if (wants("verify")) {
    fmt::print("verify of the installed files (page cache warm):\n");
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

  // --- verify at the pace of hashing -----------------------------------------
  if (wants("verify"))
    fmt::print("verify of the 1 GiB release in 128 files (page cache warm), from {}:\n", fast_server);
  if (auto verify_manifest = wants("verify") ? load_manifest(*verify_release) : std::nullopt) {
    // Eight single-thread processes over an eighth of the files each: the
    // machine's ceiling for hashing, reading the files or mapping them,
    // whichever is faster here.
    std::vector<std::string> all{"b3sum"};
    for (const auto& [path, entry] : verify_manifest->files) all.push_back((verify_dir / path).string());
    (void)run_child(all, work, Output::dropped);  // warms the cache
    const auto eight_at_once = [&](bool map) {
      std::vector<std::vector<std::string>> eighths(8, {"b3sum", "--num-threads", "1"});
      if (!map)
        for (auto& words : eighths) words.push_back("--no-mmap");
      for (std::size_t i = 1; i < all.size(); ++i) eighths[i % eighths.size()].push_back(all[i]);
      return best_of(3, [&] {
        const auto [seconds, all_ok] = run_together(eighths, work);
        if (!all_ok) fmt::print("  b3sum failed\n");
        return seconds;
      });
    };
    const double eight_read = eight_at_once(false);
    const double eight_mapped = eight_at_once(true);
    const double eight = std::min(eight_read, eight_mapped);
    gbps("eight b3sum --num-threads 1 --no-mmap at once", verify_release->bytes, eight_read);
    gbps("eight b3sum --num-threads 1 (mapped) at once", verify_release->bytes, eight_mapped);
    const std::vector<std::string> words{run_patch_tool.string(), fast_url_of(verify_release->dir), verify_dir.string(),
                                         "--key", verify_release->public_key, "--verify"};
    // With the chunker's fastest kernel, and where that is AVX-512, also with
    // the plain one, as on a machine without it. BLAKE3 (the engine's and
    // b3sum's) takes AVX-512 wherever the processor has it: no setting turns
    // that off.
    std::vector<std::optional<search::Kernel>> kernels{std::nullopt};
    if (search::fastest_kernel() != search::Kernel::plain) kernels.push_back(search::Kernel::plain);
    for (const auto& kernel : kernels) {
      if (kernel) ::setenv(search::kKernelSetting, std::string(search::kernel_name(*kernel)).c_str(), 1);
      std::optional<EngineRun> best;
      for (int run = 0; run < 3; ++run) {
        auto e = run_engine(words, work);
        if (!ok(e.run) || zb::testing::read_file(work / "child.out").find("\"files_rebuilt\":0,") == std::string::npos)
          fmt::print("  zb-patch-run --verify failed or changed something: {}\n", e.last_line);
        else if (!best || e.run.seconds < best->run.seconds)
          best = std::move(e);
      }
      if (kernel) ::unsetenv(search::kKernelSetting);
      if (!best) continue;
      const auto name = search::kernel_name(kernel.value_or(search::fastest_kernel()));
      gbps(fmt::format("zb-patch-run --verify, {} cut search", name), verify_release->bytes, best->run.seconds,
           fmt::format("  {:.2f} of the faster eight b3sum (aim >= 0.7)", eight / best->run.seconds));
      fmt::print("    {}; peak RSS {:.1f} MiB\n", phase_times(*best), best->run.max_rss_kb / 1024.0);
    }
    if (__builtin_cpu_supports("avx512f"))
      fmt::print("  (this processor has AVX-512, which BLAKE3 uses in the engine and in b3sum alike; nothing turns\n"
                 "  that off at run time)\n");
  }

  // --- cancel ------------------------------------------------------------------
  if (wants("cancel")) {
    fmt::print("cancel: from setting the flag to run_patch returning:\n");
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
  if (wants("no-op")) {
    fmt::print("a run that changes nothing over {} small files:\n", small);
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
  // --- runs that change nothing, beside a look at each file ----------------------
  if (wants("no-op")) {
    fmt::print("a run that changes nothing (zb-patch-run from {}), beside find and json.load:\n", fast_server);
    const auto python = zb::testing::python_program();
    // What each process holds before it looks at any file.
    const std::vector<std::string> tiny_words{run_patch_tool.string(), fast_url_of(tiny->dir), (work / "TinyNoop").string(),
                                              "--key", tiny->public_key};
    (void)run_child(tiny_words, work);
    const long engine_base_kb = run_child(tiny_words, work, Output::logged, Rss::measured).max_rss_kb;
    // What a run costs whatever the number of files: the program's start,
    // the connection, the signature's key, the lock.
    const double engine_base_seconds = best_of(5, [&] {
      const auto e = run_engine(tiny_words, work);
      return ok(e.run) ? e.run.seconds : 1e300;
    });
    fmt::print("  {:<46} {:8.1f} ms\n", "zb-patch-run over a 1-file release (best of 5)", engine_base_seconds * 1000);
    // The same trusting the system's bundle as well, as a player's run
    // does: the test CA appended to a copy of it.
    if (const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo; bundle != nullptr && fs::exists(bundle)) {
      const auto both = work / "system-and-test-ca.pem";
      zb::testing::write_file(both, zb::testing::read_file(bundle) + zb::testing::read_file(server->ca_file()));
      ::setenv("SSL_CERT_FILE", both.c_str(), 1);
      const double with_bundle = best_of(5, [&] {
        const auto e = run_engine(tiny_words, work);
        return ok(e.run) ? e.run.seconds : 1e300;
      });
      ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
      fmt::print("  {:<46} {:8.1f} ms  (+{:.1f} ms for the bundle of {:.0f} KB)\n", "  the same, trusting the system bundle too",
                 with_bundle * 1000, (with_bundle - engine_base_seconds) * 1000, double(fs::file_size(bundle)) / 1e3);
    }
    const long python_base_kb =
        run_child({python, "-c", "import json, sys, time"}, work, Output::logged, Rss::measured).max_rss_kb;
    struct Case {
      const BenchRelease* release;
      fs::path dir;
      std::size_t files;
      int runs;
    };
    for (const auto& [release, dir, count, runs] :
         {Case{&*small_release, small_dir, small, 5}, Case{&*many_release, many_dir, many, 3}}) {
      const std::vector<std::string> words{run_patch_tool.string(), fast_url_of(release->dir), dir.string(), "--key",
                                           release->public_key};
      const auto record = dir / patch::kStateDirName / patch::kStateFileName;
      // Made once and kept: a first install of 100,000 files takes minutes.
      const bool fresh = !fs::exists(record);
      const auto prepare = run_engine(words, work);
      if (!ok(prepare.run)) {
        fmt::print("  {} files: the install failed: {}\n", count, prepare.last_line);
        continue;
      }
      if (fresh) fmt::print("  ({} files installed in {:.1f} s, kept in {})\n", count, prepare.run.seconds, dir.string());
      std::optional<EngineRun> best;
      for (int run = 0; run < runs; ++run) {
        auto e = run_engine(words, work);
        if (!ok(e.run) || zb::testing::read_file(work / "child.out").find("\"files_rebuilt\":0,") == std::string::npos)
          fmt::print("  zb-patch-run failed or changed something: {}\n", e.last_line);
        else if (!best || e.run.seconds < best->run.seconds)
          best = std::move(e);
      }
      const double find = best_of(runs, [&] {
        return run_child({"find", dir.string(), "-printf", "%s %T@\n"}, work, Output::dropped).seconds;
      });
      long python_kb = 0;
      const double load = best_of(runs, [&] {
        const auto r = run_child({python, "-c", kJsonLoad, record.string()}, work, Output::logged, Rss::measured);
        python_kb = std::max(python_kb, r.max_rss_kb);
        return ok(r) ? std::strtod(zb::testing::read_file(work / "child.out").c_str(), nullptr) : 1e300;
      });
      const auto per_file = [&](long kb, long base_kb) { return double(kb - base_kb) * 1024 / double(count); };
      fmt::print("  {} files (best of {}):\n", count, runs);
      fmt::print("    {:<44} {:8.1f} ms\n", "find DIR -printf '%s %T@\\n'", find * 1000);
      fmt::print("    {:<44} {:8.1f} ms  peak RSS +{:.0f} bytes per file\n",
                 fmt::format("json.load of state.json ({:.1f} MB)", double(fs::file_size(record)) / 1e6), load * 1000,
                 per_file(python_kb, python_base_kb));
      fmt::print("    {:<44} {:8.1f} ms\n", "find + json.load", (find + load) * 1000);
      if (!best) continue;
      fmt::print("    {:<44} {:8.1f} ms  {:.2f} of find + json.load (aim <= 1.0)\n", "zb-patch-run",
                 best->run.seconds * 1000, best->run.seconds / (find + load));
      fmt::print("      {}\n", phase_times(*best));
      fmt::print("      peak RSS {:.1f} MiB ({:.1f} MiB over a 1-file release): {:.0f} bytes per file (aim <= 1,000)\n",
                 best->run.max_rss_kb / 1024.0, engine_base_kb / 1024.0, per_file(best->run.max_rss_kb, engine_base_kb));
    }
  }

  // --- records ---------------------------------------------------------------
  // Each look in a fresh copy of this program (kLookAtRecord), which prints
  // its time and how far its peak resident size rose above what it had at
  // the start: a child forked from this bench, which holds the releases,
  // took tens of times longer for the same look.
  if (wants("records")) {
    fmt::print("the installed version from the install record:\n");
    struct Look {
      double seconds = -1;
      long rss_growth_kb = 0;
    };
    const auto look = [&](const fs::path& dir) {
      Look seen;
      // Through the helper too: a process spawned from this bench starts at its peak RSS.
      const auto run = run_child({fs::read_symlink("/proc/self/exe").string(), std::string(kLookAtRecord), dir.string()},
                                 work, Output::logged, Rss::measured);
      std::istringstream out(zb::testing::read_file(work / "child.out"));
      if (!ok(run) || !(out >> seen.seconds >> seen.rss_growth_kb)) seen = Look{};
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

    // Valid records of many small entries under a 1-file install, each run
    // and uninstall beside the same over the install's own record, in turns,
    // and beside json.load of the record.
    fmt::print("runs and uninstalls (zb-patch-run) over valid records of many small entries, best of 3 in turns:\n");
    const auto dir = work / "ManyEntries";
    const auto state = dir / patch::kStateDirName;
    const std::vector<std::string> run_words{run_patch_tool.string(), fast_url_of(tiny->dir), dir.string(), "--key",
                                             tiny->public_key};
    const std::vector<std::string> uninstall_words{run_patch_tool.string(), "-", dir.string(), "--uninstall"};
    const auto fresh_install = [&] {
      fs::remove_all(dir);
      return ok(run_child(run_words, work, Output::dropped));
    };
    if (!fresh_install()) fmt::print("  the install failed: see {}\n", (work / "child.err").string());
    const std::string own_record = zb::testing::read_file(state / patch::kStateFileName);
    // Each record written once beside the install and copied in before each use.
    const auto records_dir = work / "many-entries";
    fs::create_directories(records_dir);
    // The bench's own size does not count: the measured children start
    // through the small helper.
    const auto write_record_file = [](const fs::path& path, const std::function<void(std::string&)>& fill) {
      std::string bytes;
      fill(bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct ManyEntries {
      std::string what;
      std::string_view record;
      fs::path bytes;
    };
    std::vector<ManyEntries> kinds;
    {
      // Stamps in their two-element form for paths the manifest does not name.
      const auto at = own_record.find(R"("stamps":{)") + std::string_view(R"("stamps":{)").size();
      const auto path = records_dir / "stamps";
      write_record_file(path, [&](std::string& out) {
        out += own_record.substr(0, at);
        for (std::size_t i = 0; out.size() < 64'000'000; ++i) out += fmt::format(R"("0{:06}":[{},1],)", i, i % 10);
        out += own_record.substr(at);
      });
      kinds.push_back({"64 MB of stamps outside the manifest", patch::kStateFileName, path});
      // As the launcher's status and Play read it.
      const auto look_dir = work / "ManyStampsLook";
      fs::create_directories(look_dir / patch::kStateDirName);
      fs::copy_file(path, look_dir / patch::kStateDirName / patch::kStateFileName);
      const Look l = look(look_dir);
      const Look own = look(dir);
      fmt::print("  {:<48} {:8.1f} ms, peak RSS +{:.1f} MB beside {:.1f} ms, +{:.1f} MB over the install's own\n",
                 "installed version, 64 MB of stamps outside", l.seconds * 1000, double(l.rss_growth_kb) / 1024,
                 own.seconds * 1000, double(own.rss_growth_kb) / 1024);
      fs::remove_all(look_dir);
    }
    // Names of 6 hexadecimal and of 7 decimal digits: 13.5 and 70 MB.
    for (const auto& [count, hex] : {std::pair<std::size_t, bool>{1'500'000, true}, {7'000'000, false}}) {
      const auto path = records_dir / fmt::format("pending-{}", count);
      write_record_file(path, [&](std::string& out) {
        out += R"({"files":[)";
        for (std::size_t i = 0; i < count; ++i) {
          out += fmt::format(fmt::runtime(hex ? "{}\"{:06x}\"" : "{}\"{:07}\""), i ? "," : "", i);
        }
        out += "]}";
      });
      kinds.push_back({fmt::format("pending.json of {:.1f} M short paths", double(count) / 1e6), patch::kPendingFileName,
                       path});
    }
    const auto python = zb::testing::python_program();
    const long python_base_kb =
        run_child({python, "-c", "import json, sys, time"}, work, Output::logged, Rss::measured).max_rss_kb;
    struct Best {
      double seconds = 1e300;
      long kb = 0;
      bool failed = false;
      void take(const ChildRun& r) {
        if (!ok(r)) failed = true;
        if (ok(r) && r.seconds < seconds) seconds = r.seconds;
        kb = std::max(kb, r.max_rss_kb);
      }
      std::string text() const {
        if (failed || seconds > 1e299) return "failed";
        return fmt::format("{:8.1f} ms, peak RSS {:6.1f} MiB", seconds * 1000, double(kb) / 1024);
      }
    };
    for (const auto& kind : kinds) {
      Best run_plain, run_many, uninstall_plain, uninstall_many;
      for (int round = 0; round < 3; ++round) {
        fresh_install();
        run_plain.take(run_child(run_words, work, Output::dropped, Rss::measured));
        fs::copy_file(kind.bytes, state / kind.record, fs::copy_options::overwrite_existing);
        run_many.take(run_child(run_words, work, Output::dropped, Rss::measured));
        uninstall_plain.take(run_child(uninstall_words, work, Output::dropped, Rss::measured));
        fresh_install();
        fs::copy_file(kind.bytes, state / kind.record, fs::copy_options::overwrite_existing);
        uninstall_many.take(run_child(uninstall_words, work, Output::dropped, Rss::measured));
      }
      long python_kb = 0;
      const double load = best_of(3, [&] {
        const auto r = run_child({python, "-c", kJsonLoad, kind.bytes.string()}, work, Output::logged, Rss::measured);
        python_kb = std::max(python_kb, r.max_rss_kb);
        return ok(r) ? std::strtod(zb::testing::read_file(work / "child.out").c_str(), nullptr) : 1e300;
      });
      fmt::print("  {} ({:.1f} MB):\n", kind.what, double(fs::file_size(kind.bytes)) / 1e6);
      fmt::print("    {:<36} {}  beside {} over the install's own record\n", "run", run_many.text(),
                 run_plain.text());
      fmt::print("    {:<36} {}  beside {} over the install's own record\n", "uninstall", uninstall_many.text(),
                 uninstall_plain.text());
      fmt::print("    {:<36} {:8.1f} ms, peak RSS +{:.1f} MiB\n", "json.load of the record", load * 1000,
                 double(python_kb - python_base_kb) / 1024);
    }
    fs::remove_all(dir);
    fs::remove_all(records_dir);
  }

  if (nginx) nginx->stop();  // its folder is in `work`
  fs::remove_all(work);
  print_load();
  return 0;
}
