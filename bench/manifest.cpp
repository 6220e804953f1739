// Reading release manifests on one core: parse_manifest (the reading and the
// rules, each also alone) beside Python's json.loads of the same bytes, for
// manifests of the shapes the patch run benchmark installs. Prints figures
// only.
//
//   bench_manifest [--runs N] [--only TEXT]
//
// - 1 GiB in 128 files: chunks of 16 to 256 KiB (64 KiB on average), so
//   mostly chunk hashes, as in the verify of bench_patch_run;
// - 10,000 and 100,000 files of 700 bytes, one chunk each, as in its runs
//   that change nothing.
// --only measures the shapes whose name holds TEXT. The benchmark pins itself, and the Python it starts, to the core it
// runs on.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/measure.hpp"
#include "bench/release_shape.hpp"
#include "tests/support/paths.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/manifest.hpp"
#include "zb-patch/rules.hpp"

namespace {

namespace fs = std::filesystem;
namespace patch = zb::patch;
using zb::bench::best_seconds;

// Distinct hashes from a counter, as a release's chunks are.
patch::ChunkHash nth_hash(std::uint64_t n) {
  return patch::hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(&n), sizeof n));
}

std::string manifest_of(std::size_t files, std::uint64_t file_size, const patch::Chunking& chunking) {
  patch::Manifest m = zb::bench::release_manifest(chunking);
  std::uint64_t n = 0;
  std::uint64_t state = 0x9e3779b97f4a7c15;
  for (std::size_t i = 0; i < files; ++i) {
    patch::FileEntry entry{file_size, {}};
    // Sizes spread evenly around the average; a file no larger than the
    // average is one chunk, as the chunker mostly makes it.
    for (std::uint64_t left = file_size; left > 0;) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      const std::uint64_t span = 2 * (chunking.avg_size - chunking.min_size);
      const std::uint64_t drawn = chunking.min_size + (state >> 33) % (span + 1);
      const std::uint64_t size = file_size <= chunking.avg_size ? left : std::min(left, drawn);
      const auto hash = nth_hash(n++);
      entry.chunks.push_back(hash);
      m.chunk_sizes.emplace(hash, static_cast<std::uint32_t>(size));
      left -= size;
    }
    m.files.emplace(zb::bench::release_path(i), std::move(entry));
  }
  return patch::to_json(m);
}

// Python's json.loads of the file's bytes, best of `runs` inside one process.
double python_loads(const fs::path& file, int runs) {
  const fs::path out = file.string() + ".time";
  const std::string script = fmt::format(
      "import json, sys, time\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "best = 1e300\n"
      "for _ in range({}):\n"
      "    start = time.perf_counter(); json.loads(data); best = min(best, time.perf_counter() - start)\n"
      "open(sys.argv[2], 'w').write(repr(best))\n",
      runs);
  const std::string python = zb::testing::python_program();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp(python.c_str(), python.c_str(), "-c", script.c_str(), file.c_str(), out.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(out);
  double seconds = -1;
  in >> seconds;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string_view only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--runs") {
      if (auto n = zb::bench::number_after(i, argc, argv)) runs = static_cast<int>(*n);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    }
  }
  const auto core = zb::bench::pin_to_one_core();
  if (!core) fmt::print(stderr, "bench_manifest: could not pin to one core; figures use any core\n");
  fmt::print("parse_manifest on core {}, best of {}, beside Python's json.loads of the same bytes:\n", core.value_or(-1),
             runs);

  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-manifest-{}", getpid());
  fs::create_directories(dir);
  struct Shape {
    const char* name;
    std::size_t files;
    std::uint64_t file_size;
    patch::Chunking chunking;
  };
  const Shape shapes[] = {
      {"1 GiB in 128 files", 128, (std::uint64_t{1} << 30) / 128, {"fastcdc-v2020", 16384, 65536, 262144}},
      {"10,000 files of 700 bytes", 10000, 700, {"fastcdc-v2020", 256, 1024, 4096}},
      {"100,000 files of 700 bytes", 100000, 700, {"fastcdc-v2020", 256, 1024, 4096}},
  };
  for (const auto& shape : shapes) {
    if (std::string_view(shape.name).find(only) == std::string_view::npos) continue;
    const std::string bytes = manifest_of(shape.files, shape.file_size, shape.chunking);
    const auto mbps = [&](double seconds) { return double(bytes.size()) / seconds / 1e6; };
    bool ok = true;
    const double whole = best_seconds(runs, [&] { ok = ok && patch::parse_manifest(bytes).has_value(); });
    const double read = best_seconds(runs, [&] { ok = ok && patch::read_manifest_document(bytes).has_value(); });
    const auto manifest = patch::read_manifest_document(bytes);
    const double rules = best_seconds(runs, [&] { ok = ok && patch::validate_manifest(*manifest).has_value(); });
    const fs::path file = dir / "manifest.json";
    std::ofstream(file, std::ios::binary) << bytes;
    const double python = python_loads(file, runs);
    fmt::print("  {} ({:.1f} MB){}:\n", shape.name, double(bytes.size()) / 1e6, ok ? "" : " FAILED");
    fmt::print("    {:<34} {:8.1f} ms {:7.0f} MB/s\n", "parse_manifest", whole * 1000, mbps(whole));
    fmt::print("    {:<34} {:8.1f} ms {:7.0f} MB/s\n", "  reading (read_manifest_document)", read * 1000, mbps(read));
    fmt::print("    {:<34} {:8.1f} ms {:7.0f} MB/s\n", "  rules (validate_manifest)", rules * 1000, mbps(rules));
    if (python > 0) {
      fmt::print("    {:<34} {:8.1f} ms {:7.0f} MB/s  parse_manifest is {:.2f}x its speed\n", "Python json.loads",
                 python * 1000, mbps(python), python / whole);
    }
  }
  fs::remove_all(dir);
  return 0;
}
