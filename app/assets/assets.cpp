/*
 * Serves packed page files from memory by path. The constructor sorts the table once so that
 * lookup can use a binary search, and a hit is unpacked into a fresh string by decompress. An
 * unknown path and a broken stream both come back as none, so callers can't tell them apart.
 */
#include "app/assets/assets.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace zb::app {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// The stream does not record its plain size, so the buffer grows as needed.
// Anything but one complete stream that uses all of `data` is a failure.
std::optional<std::string> decompress(std::string_view data) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  // The minimum of 64 keeps the size above zero, as doubling zero would never grow it. A 100-byte
  // stream holding 350 bytes goes through sizes 100, 200 and 400, then is cut to 350.
  out.resize(std::max<std::size_t>(data.size(), 64));
  std::size_t available_in = data.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t written = 0;
  for (;;) {
    std::size_t available_out = out.size() - written;
    // Recomputed on each round because the resize below may move the buffer; the input position
    // carries over instead.
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input used: it ended early
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetTable::AssetTable(std::vector<PackedFile> files, std::vector<PolicyHash> script_hashes)
    : files_(std::move(files)), script_hashes_(std::move(script_hashes)) {
  std::ranges::sort(files_, {}, &PackedFile::path);
}

std::optional<std::string> AssetTable::lookup(std::string_view path) const {
  const auto it = std::ranges::lower_bound(files_, path, {}, &PackedFile::path);
  // lower_bound gives the first path not less than the key: with "/a" and "/c" packed, "/b" lands
  // on "/c", so equality must be checked.
  if (it == files_.end() || it->path != path) return std::nullopt;
  return decompress(it->data);
}

std::vector<PolicyHash> AssetTable::policy_hashes(std::string_view /*page_path*/) const { return script_hashes_; }

}  // namespace zb::app
