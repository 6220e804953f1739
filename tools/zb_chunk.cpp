// zb-chunk: cuts a file as the patch engine does and prints one line per
// chunk, its length and its BLAKE3 hash, so that the cuts can be compared with
// any other implementation from outside.
//
//   zb-chunk FILE [--min N] [--avg N] [--max N]      (FILE "-" reads stdin)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/chunker.hpp"

namespace {

// Turns the arguments into three chunker sizes and one input name, has FastCdc::create check the
// sizes before the input is opened, then pulls chunks from a StreamChunker until it reports the
// end. Exit code 2 means bad arguments or sizes, 1 a failed open, read or final flush.
constexpr std::string_view kUsage =
    "usage: zb-chunk FILE [--min N] [--avg N] [--max N]\n"
    "  prints \"LENGTH HASH\" per chunk; sizes default to 16384, 65536, 262144;\n"
    "  FILE - reads standard input\n";

// Closes the descriptor it opened; standard input is only borrowed.
class InputFd {
 public:
  explicit InputFd(const std::string& path)
      : fd_(path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)), owned_(path != "-") {}
  // A copy would close the same descriptor a second time.
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;
  ~InputFd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// The whole text must be a decimal number that fits 32 bits: "64k" stops at the k, so end falls
// short and the result is none, as it is for "", "-1" or 4294967296.
std::optional<std::uint32_t> parse_size(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage_error(std::string_view why) {
  fmt::print(stderr, "zb-chunk: {}\n{}", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zb::patch::ChunkerParams params{16384, 65536, 262144};
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::uint32_t* target = nullptr;
    if (arg == "--min") target = &params.min_size;
    if (arg == "--avg") target = &params.avg_size;
    if (arg == "--max") target = &params.max_size;
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // Taking the value advances i, so the loop never mistakes it for the file name.
    if (target != nullptr) {
      if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
      const auto value = parse_size(argv[++i]);
      if (!value) return usage_error(fmt::format("{}: not a size: {}", arg, argv[i]));
      *target = *value;
    } else if (arg.starts_with("--") || file) {
      return usage_error(fmt::format("unexpected argument {}", arg));
    } else {
      // A lone "-" lands here too, since only a leading "--" marks an unknown option.
      file = std::string(arg);
    }
  }
  if (!file) return usage_error("no file given");

  // The sizes are checked together: "--max 32768" alone fails, being below the default average of
  // 65536.
  auto cdc = zb::patch::FastCdc::create(params);
  if (!cdc) return usage_error(cdc.error());

  const InputFd fd(*file);
  if (fd.get() < 0) {
    fmt::print(stderr, "zb-chunk: opening {}: {}\n", *file, std::strerror(errno));
    return 1;
  }
  zb::patch::StreamChunker chunker(*cdc, fd.get());
  std::string out;
  for (;;) {
    auto chunk = chunker.next();
    if (!chunk) {
      fmt::print(stderr, "zb-chunk: reading {}: {}\n", *file, chunk.error().message());
      return 1;
    }
    // Success with an empty optional is the end of the input, not an error.
    if (!*chunk) break;
    // This views the chunker's own buffer, so it must be hashed before next() runs again.
    const auto& data = (*chunk)->data;
    out.clear();
    fmt::format_to(std::back_inserter(out), "{} {}\n", data.size(),
                   zb::patch::hash_bytes(data));
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
