// Chunker and chunk-hash throughput on 1 GiB of pseudo-random bytes in memory,
// beside b3sum over the same bytes in a file in /dev/shm. Prints figures only.
//
//   bench_chunker [--mib N] [--min N --avg N --max N] [--runs N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

// Best of the runs, in seconds.
double best_seconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void report(std::string_view what, std::size_t bytes, double seconds, std::string_view extra = {}) {
  fmt::print("{:<44} {:7.3f} s  {:6.2f} GB/s{}\n", what, seconds, double(bytes) / seconds / 1e9,
             extra);
}

// Runs a command line; false when it did not exit with 0.
bool run_quiet(const std::string& command) {
  const int status = std::system((command + " >/dev/null").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint32_t parse_u32(const char* text) {
  std::uint32_t v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int runs = 3;
  zb::patch::ChunkerParams params{16384, 65536, 262144};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--mib") mib = parse_u32(argv[i + 1]);
    if (arg == "--runs") runs = std::max(1, static_cast<int>(parse_u32(argv[i + 1])));
    if (arg == "--min") params.min_size = parse_u32(argv[i + 1]);
    if (arg == "--avg") params.avg_size = parse_u32(argv[i + 1]);
    if (arg == "--max") params.max_size = parse_u32(argv[i + 1]);
  }
  auto cdc = zb::patch::FastCdc::create(params);
  if (!cdc) {
    fmt::print(stderr, "bench_chunker: {}\n", cdc.error());
    return 2;
  }
  const std::size_t size = mib << 20;
  const auto data = pseudo_random(size);
  fmt::print("{} MiB in memory, chunk sizes {}/{}/{}, best of {} runs, one thread\n", mib,
             params.min_size, params.avg_size, params.max_size, runs);

  std::size_t chunks = 0;
  const double cut = best_seconds(runs, [&] { chunks = split_buffer(*cdc, data).size(); });
  report("chunker (cut points over the buffer)", size, cut,
         fmt::format("  {} chunks, mean {} B", chunks, size / std::max<std::size_t>(chunks, 1)));

  const double stream = best_seconds(runs, [&] {
    std::size_t pos = 0;
    zb::patch::StreamChunker chunker(
        *cdc, [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::error_code> {
          const std::size_t n = std::min(into.size(), data.size() - pos);
          std::memcpy(into.data(), data.data() + pos, n);
          pos += n;
          return n;
        });
    while (auto c = chunker.next()) {
      if (!*c) break;
    }
  });
  report("stream chunker (memcpy reader, refill+move)", size, stream);

  const double cut_hash = best_seconds(runs, [&] {
    std::size_t offset = 0;
    const std::size_t max_size = params.max_size;
    while (offset < data.size()) {
      const auto window = std::span(data).subspan(offset, std::min(max_size, size - offset));
      const std::size_t length = cdc->cut_point(window);
      zb::patch::hash_bytes(window.first(length));
      offset += length;
    }
  });
  report("chunker + BLAKE3 per chunk", size, cut_hash);

  const double hash_only = best_seconds(runs, [&] {
    zb::patch::Hasher hasher;
    for (std::size_t pos = 0; pos < size; pos += 1 << 20) {
      hasher.update(std::span(data).subspan(pos, std::min<std::size_t>(1 << 20, size - pos)));
    }
    hasher.finalize();
  });
  report("BLAKE3 alone (1 MiB updates)", size, hash_only);

  // b3sum over the same bytes in RAM-backed storage; its times include
  // starting the program and reading (or mapping) the file.
  char path[] = "/dev/shm/bench_chunker-XXXXXX";
  const int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    fmt::print("b3sum: no temporary file in /dev/shm ({})\n", std::strerror(errno));
    return 0;
  }
  bool written = true;
  for (std::size_t pos = 0; pos < size && written;) {
    const ssize_t w = ::write(fd, data.data() + pos, size - pos);
    written = w > 0;
    pos += written ? static_cast<std::size_t>(w) : 0;
  }
  ::close(fd);
  if (written) {
    const std::string file = fmt::format("'{}'", path);
    const struct {
      std::string_view label;
      std::string command;
    } b3sums[] = {
        {"b3sum --num-threads 1 (mmap)", "b3sum --num-threads 1 " + file},
        {"b3sum --num-threads 1 --no-mmap", "b3sum --num-threads 1 --no-mmap " + file},
        {"b3sum (default threads)", "b3sum " + file},
    };
    for (const auto& b : b3sums) {
      bool ok = true;
      const double t = best_seconds(runs, [&] { ok = ok && run_quiet(b.command); });
      if (ok) {
        report(b.label, size, t);
      } else {
        fmt::print("{:<44} failed (is b3sum installed?)\n", b.label);
      }
    }
  }
  ::unlink(path);
  return 0;
}
