// Chunker and chunk-hash throughput on one core, over 1 GiB of pseudo-random
// bytes in memory and the same bytes in a file in /dev/shm, each figure beside
// BLAKE3 alone measured in the same run at the same instruction set: the
// AVX-512 search beside BLAKE3 with its AVX-512 code, the plain search beside
// a BLAKE3 built without it (and b3sum when it is installed). Prints figures
// only.
//
//   bench_chunker [--mib N] [--runs N] [--min N --avg N --max N] [--kernel plain|avx512]
//
// Without sizes it measures the manifest's usual ones and two other sets.
// --kernel sets the search of the stream chunker and of the hashed lines, as
// the variable ZB_CUT_SEARCH does for the engine: plain measures this machine
// as one without AVX-512.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>
#include <fmt/format.h>

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "zb-patch/chunker.hpp"
#include "zb-patch/src/cut_search.hpp"
#include "bench/measure.hpp"

namespace {

using zb::bench::best_seconds;

namespace search = zb::patch::cut_search;

std::vector<std::uint8_t> pseudo_random(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t state = 0x5eed;
  for (std::size_t i = 0; i < n; i += 8) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// BLAKE3 from one of two builds: the one the engine links, which takes
// AVX-512 where the processor has it, and a copy built without its AVX-512
// code, loaded as a module of its own so that the names do not clash.
struct Blake3 {
  std::string_view label;
  void (*init)(blake3_hasher*) = nullptr;
  void (*update)(blake3_hasher*, const void*, size_t) = nullptr;
  void (*finalize)(const blake3_hasher*, uint8_t*, size_t) = nullptr;
  double seconds = 0;  // alone over the bench's bytes in memory

  void hash(std::span<const std::uint8_t> data) const {
    blake3_hasher hasher;
    init(&hasher);
    update(&hasher, data.data(), data.size());
    std::uint8_t out[BLAKE3_OUT_LEN];
    finalize(&hasher, out, sizeof out);
  }
};

Blake3 linked_blake3() {
  return {"BLAKE3", blake3_hasher_init, blake3_hasher_update, blake3_hasher_finalize};
}

std::optional<Blake3> blake3_without_avx512() {
  void* module = ::dlopen(ZB_BLAKE3_NO_AVX512, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fmt::print(stderr, "bench_chunker: {}\n", ::dlerror());
    return std::nullopt;
  }
  Blake3 b{"BLAKE3 no AVX-512"};
  b.init = reinterpret_cast<decltype(b.init)>(::dlsym(module, "blake3_hasher_init"));
  b.update = reinterpret_cast<decltype(b.update)>(::dlsym(module, "blake3_hasher_update"));
  b.finalize = reinterpret_cast<decltype(b.finalize)>(::dlsym(module, "blake3_hasher_finalize"));
  if (!b.init || !b.update || !b.finalize) return std::nullopt;
  return b;  // the module stays loaded to the end
}

// The two peers, and the one at the instruction set of each search.
struct Peers {
  Blake3 with_avx512;
  std::optional<Blake3> without_avx512;

  const Blake3& of(search::Kernel kernel) const {
    return kernel == search::Kernel::plain && without_avx512 ? *without_avx512 : with_avx512;
  }
};

class Report {
 public:
  explicit Report(std::size_t bytes) : bytes_(bytes) {}

  void line(std::string_view what, double seconds, const Blake3& peer,
            std::string_view extra = {}) const {
    fmt::print("{:<46} {:7.3f} s {:6.2f} GB/s {:5.2f} x {}{}\n", what, seconds,
               double(bytes_) / seconds / 1e9, peer.seconds / seconds, peer.label, extra);
  }

 private:
  std::size_t bytes_;
};

// Runs a command line; false when it did not exit with 0.
bool run_quiet(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint32_t parse_u32(const char* text) {
  std::uint32_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// A file of the bench's bytes in RAM-backed storage (the page cache
// otherwise), removed when dropped.
class TempFile {
 public:
  static std::optional<TempFile> write(const std::vector<std::uint8_t>& data) {
    for (const char* dir : {"/dev/shm", "/tmp"}) {
      std::string path = fmt::format("{}/bench_chunker-XXXXXX", dir);
      zb::common::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
      if (!fd.valid()) continue;
      TempFile file(std::move(path));
      std::size_t pos = 0;
      while (pos < data.size()) {
        const ssize_t w = ::write(fd.get(), data.data() + pos, data.size() - pos);
        if (w <= 0) break;
        pos += static_cast<std::size_t>(w);
      }
      if (pos == data.size()) return file;
    }
    return std::nullopt;
  }
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  zb::common::UniqueFd open() const {
    return zb::common::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// split_buffer with a chosen search kernel.
std::size_t cut_all(const std::vector<std::uint8_t>& data, search::Kernel kernel,
                    const zb::patch::ChunkerParams& p) {
  const auto bits = static_cast<std::size_t>(std::lround(std::log2(double(p.avg_size))));
  const std::uint64_t mask_s = search::kMasks[bits + 1];
  const std::uint64_t mask_l = search::kMasks[bits - 1];
  std::size_t chunks = 0;
  for (std::size_t offset = 0; offset < data.size(); ++chunks) {
    const auto window =
        std::span(data).subspan(offset, std::min<std::size_t>(p.max_size, data.size() - offset));
    offset += search::cut_window(kernel, window, p, mask_s, mask_l);
  }
  return chunks;
}

void bench_sizes(const zb::patch::ChunkerParams& params, std::string_view label,
                 const std::vector<std::uint8_t>& data, const TempFile* file, int runs,
                 const Peers& peers, const Report& report) {
  auto cdc = zb::patch::FastCdc::create(params);
  if (!cdc) {
    fmt::print(stderr, "bench_chunker: {}\n", cdc.error());
    return;
  }
  fmt::print("chunk sizes {}/{}/{}{}\n", params.min_size, params.avg_size, params.max_size, label);

  // Every search this processor runs, each beside BLAKE3 at its level.
  const search::Kernel kernel = search::fastest_kernel();
  double cut = 0;  // the engine's search
  for (const search::Kernel each : {search::Kernel::avx512, search::Kernel::plain}) {
    if (!search::kernel_available(each)) continue;
    std::size_t chunks = 0;
    const double seconds = best_seconds(runs, [&] { chunks = cut_all(data, each, params); });
    if (each == kernel) cut = seconds;
    report.line(fmt::format("  cut points in memory ({} search)", search::kernel_name(each)),
                seconds, peers.of(each),
                fmt::format("  {} chunks, mean {} B", chunks,
                            data.size() / std::max<std::size_t>(chunks, 1)));
  }

  // The rest with the engine's search (the one --kernel names) and the
  // BLAKE3 of its level.
  const Blake3& peer = peers.of(kernel);
  fmt::print("  with the {} search, hashing with {}:\n", search::kernel_name(kernel), peer.label);
  const double cut_hash = best_seconds(runs, [&] {
    std::size_t offset = 0;
    while (offset < data.size()) {
      const auto window = std::span(data).subspan(
          offset, std::min<std::size_t>(params.max_size, data.size() - offset));
      const std::size_t length = cdc->cut_point(window);
      peer.hash(window.first(length));
      offset += length;
    }
  });
  report.line("  cut points + BLAKE3 per chunk in memory", cut_hash, peer);

  const double streamed_memory = best_seconds(runs, [&] {
    std::size_t pos = 0;
    zb::patch::StreamChunker chunker(
        *cdc, [&](std::span<std::uint8_t> into) -> zb::Result<std::size_t, std::error_code> {
          const std::size_t n = std::min(into.size(), data.size() - pos);
          std::memcpy(into.data(), data.data() + pos, n);
          pos += n;
          return n;
        });
    while (auto c = chunker.next()) {
      if (!*c) break;
    }
  });
  report.line("  stream chunker, reads copied from memory", streamed_memory, peer,
              fmt::format("  {:.0f} % of in memory", 100 * cut / streamed_memory));

  if (file == nullptr) return;
  // Reading the file costs a copy out of the page cache on this core; the
  // read() figure is that floor alone.
  bool failed = false;
  const auto stream = [&](bool hash) {
    return best_seconds(runs, [&] {
      const zb::common::UniqueFd fd = file->open();
      zb::patch::StreamChunker chunker(*cdc, fd.get());
      for (;;) {
        auto c = chunker.next();
        if (!c || !*c) {
          failed = failed || !c;
          break;
        }
        if (hash) peer.hash((*c)->data);
      }
    });
  };
  const double streamed = stream(false);
  const double streamed_hash = stream(true);
  const double read_only = best_seconds(runs, [&] {
    const zb::common::UniqueFd fd = file->open();
    std::vector<std::uint8_t> buffer(4 * std::size_t{params.max_size});
    while (::read(fd.get(), buffer.data(), buffer.size()) > 0) {
    }
  });
  if (failed) {
    fmt::print("  stream chunker: reading {} failed\n", file->path());
    return;
  }
  report.line("  stream chunker over the file", streamed, peer,
              fmt::format("  {:.0f} % of in memory", 100 * cut / streamed));
  report.line("  read() of the file alone, 4 x max reads", read_only, peer);
  report.line("  stream chunker + BLAKE3 per chunk, file", streamed_hash, peer);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int runs = 3;
  zb::patch::ChunkerParams chosen{};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--mib") mib = std::max<std::uint32_t>(1, parse_u32(argv[i + 1]));
    if (arg == "--runs") runs = std::max(1, static_cast<int>(parse_u32(argv[i + 1])));
    if (arg == "--min") chosen.min_size = parse_u32(argv[i + 1]);
    if (arg == "--avg") chosen.avg_size = parse_u32(argv[i + 1]);
    if (arg == "--max") chosen.max_size = parse_u32(argv[i + 1]);
    if (arg == "--kernel") {
      const auto kernel = search::kernel_named(argv[i + 1]);
      if (!kernel || !search::kernel_available(*kernel)) {
        fmt::print(stderr, "bench_chunker: no search \"{}\" on this processor\n", argv[i + 1]);
        return 2;
      }
      // Before the first cut: the engine looks the setting up once.
      ::setenv(search::kKernelSetting, argv[i + 1], 1);
    }
  }
  const std::size_t size = mib << 20;
  const auto data = pseudo_random(size);
  const std::optional<TempFile> file = TempFile::write(data);
  fmt::print("{} MiB of pseudo-random bytes, best of {} runs, one thread; file {}\n", mib, runs,
             file ? file->path() : "(none: could not write one)");

  Peers peers{linked_blake3(), blake3_without_avx512()};
  const auto alone = [&](Blake3& b) {
    b.seconds = best_seconds(runs, [&] {
      blake3_hasher hasher;
      b.init(&hasher);
      for (std::size_t pos = 0; pos < size; pos += 1 << 20) {
        b.update(&hasher, data.data() + pos, std::min<std::size_t>(1 << 20, size - pos));
      }
      std::uint8_t out[BLAKE3_OUT_LEN];
      b.finalize(&hasher, out, sizeof out);
    });
  };
  alone(peers.with_avx512);
  Report report(size);
  report.line("BLAKE3 alone in memory (1 MiB updates)", peers.with_avx512.seconds, peers.with_avx512,
              "  (the engine's: AVX-512 where the processor has it)");
  if (peers.without_avx512) {
    alone(*peers.without_avx512);
    report.line("BLAKE3 without AVX-512, alone in memory", peers.without_avx512->seconds,
                *peers.without_avx512, "  (the peer of the plain search)");
  } else {
    fmt::print("BLAKE3 without AVX-512: not loaded; the plain search is beside the engine's\n");
  }

  const TempFile* in_file = file ? &*file : nullptr;
  if (chosen != zb::patch::ChunkerParams{}) {
    bench_sizes(chosen, "", data, in_file, runs, peers, report);
  } else {
    bench_sizes({16384, 65536, 262144}, " (the manifest's usual)", data, in_file, runs, peers,
                report);
    bench_sizes({2048, 8192, 32768}, "", data, in_file, runs, peers, report);
    bench_sizes({262144, 1048576, 4194304}, "", data, in_file, runs, peers, report);
  }

  if (!file) return 0;
  // b3sum's times include starting the program and reading (or mapping) the file.
  const std::string quoted = fmt::format("'{}'", file->path());
  const struct {
    std::string_view label;
    std::string command;
  } b3sums[] = {
      {"b3sum --num-threads 1 (mmap)", "b3sum --num-threads 1 " + quoted},
      {"b3sum --num-threads 1 --no-mmap", "b3sum --num-threads 1 --no-mmap " + quoted},
      {"b3sum (default threads)", "b3sum " + quoted},
  };
  for (const auto& b : b3sums) {
    bool ok = true;
    const double t = best_seconds(runs, [&] { ok = ok && run_quiet(b.command); });
    if (ok) {
      report.line(b.label, t, peers.with_avx512);
    } else {
      fmt::print("{:<46} failed (is b3sum installed?)\n", b.label);
    }
  }
  return 0;
}
