/*
 * Checks the cutting of bytes into content-defined chunks, from buffers and from streams, and the
 * BLAKE3 hashes that name chunks. Inputs come from seeded generators, so a failure repeats. Known
 * lengths pin split_buffer, which then serves as the yardstick for StreamChunker under many read
 * sizes. The search kernels are held against two plain loops written here, described_cut and
 * described_first. The hashing cases compare with fixed digests and the b3sum program, which must
 * be installed, and the last ones cover the text form and the order of hashes.
 */
#include "zb-patch/chunker.hpp"

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/scoped_env.hpp"
#include "zb-patch/chunk_hash.hpp"
#include "zb-patch/src/cut_search.hpp"

namespace zb::patch {

namespace cut_search {
// Names a kernel in test names and failure messages.
static void PrintTo(Kernel kernel, std::ostream* os) {
  *os << kernel_name(kernel);
}
}  // namespace cut_search

namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64, little-endian: the same bytes are easy to make in any language.
Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  Bytes out;
  // Whole 8-byte words are appended, so the vector can run up to 7 bytes past n before it is
  // trimmed.
  out.reserve(n + 8);
  std::uint64_t state = seed;
  while (out.size() < n) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    // Shifting takes the low byte first whatever the byte order of the host.
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(z >> (8 * b)));
  }
  // For n = 5 one word is made and 3 bytes are dropped; with one seed, a shorter output is
  // therefore a prefix of a longer one.
  out.resize(n);
  return out;
}

// Counts 0 to 250 and starts again, the input pattern of the BLAKE3 test vectors. As 251 is prime,
// the period does not line up with blocks of a power of two, so swapped blocks would change the
// digest.
Bytes pattern_251(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Meant for supported sizes. The message operand is evaluated only on failure, so error() is not
// asked of a result that holds a value.
FastCdc make_cdc(ChunkerParams params) {
  auto cdc = FastCdc::create(params);
  EXPECT_TRUE(cdc.has_value()) << cdc.error();
  return *cdc;
}

// Drops the offsets so that expected cuts can be listed as lengths alone.
std::vector<std::uint32_t> lengths_of(const std::vector<ChunkExtent>& chunks) {
  std::vector<std::uint32_t> out;
  for (const auto& c : chunks) out.push_back(c.length);
  return out;
}

// Runs a stream chunker to its end, checking that every chunk's bytes are the
// input's bytes at its offset.
std::vector<ChunkExtent> drain(StreamChunker& chunker, const Bytes& input) {
  std::vector<ChunkExtent> chunks;
  for (;;) {
    // Three outcomes: an error, an empty optional at the end of the input, or a chunk.
    auto chunk = chunker.next();
    if (!chunk) {
      ADD_FAILURE() << "read failed: " << chunk.error().message();
      return chunks;
    }
    if (!*chunk) return chunks;
    const Chunk& c = **chunk;
    EXPECT_LE(c.offset + c.data.size(), input.size());
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), input.begin() + c.offset))
        << "bytes of the chunk at " << c.offset;
    // The offset is the one the chunker reported, not a running sum, so comparing the list with
    // split_buffer's checks offsets as well as lengths.
    chunks.push_back({c.offset, static_cast<std::uint32_t>(c.data.size())});
  }
}

// Serves the input in reads whose sizes cycle through a list.
ReadFn cycling_reader(const Bytes& input, std::vector<std::size_t> sizes) {
  // Holds the input by reference, so the input must outlive the reader; the sizes are copied. The
  // position and the turn in the list live in the closure, which is why it is mutable and why a
  // copy of it reads on by itself.
  return [&input, sizes, pos = std::size_t{0}, k = std::size_t{0}](
             std::span<std::uint8_t> into) mutable -> zb::Result<std::size_t, std::error_code> {
    // Bounded by the room offered, the listed size and what is left. At the end of the input this
    // gives 0, which means end of stream, so a listed size must not be 0 and the list must not be
    // empty.
    const std::size_t n = std::min({into.size(), sizes[k++ % sizes.size()], input.size() - pos});
    std::copy_n(input.begin() + pos, n, into.begin());
    pos += n;
    return n;
  };
}

constexpr ChunkerParams kLowest{64, 256, 1024};
constexpr ChunkerParams kUsual{16384, 65536, 262144};
// With min = avg the search starts where the small-chunk mask's range ends, so the large-chunk
// mask alone decides.
constexpr ChunkerParams kMinIsAvg{256, 256, 1024};
// With avg = max the small-chunk mask's range reaches to the end of the window, and the
// large-chunk mask gets no turn.
constexpr ChunkerParams kAvgIsMax{1024, 4096, 4096};
// Odd min and max: the search starts at 64, not 65, and of a full window of 1025 bytes the last
// one has no partner and is not tested.
constexpr ChunkerParams kOddSizes{65, 300, 1025};
constexpr ChunkerParams kHighest{1048576, 4194304, 16777216};

// ---- parameters ----

TEST(ChunkerParams, SupportedExactlyWithinTheBoundsAndInOrder) {
  struct Case {
    ChunkerParams params;
    bool supported;
  };
  // The rows one past a bound keep the other two sizes in range and in order, so that bound alone
  // decides: {64, 255, 1024} differs from kLowest by 1 in avg.
  const Case cases[] = {
      {kLowest, true},
      {kHighest, true},
      {{64, 64, 1024}, false},  // avg below its bound although min = avg
      {{63, 256, 1024}, false},
      {{1048577, 4194304, 16777216}, false},
      {{64, 255, 1024}, false},
      {{64, 4194305, 16777216}, false},
      {{64, 256, 1023}, false},
      {{64, 256, 16777217}, false},
      {{1024, 512, 2048}, false},   // min > avg
      {{64, 8192, 4096}, false},    // avg > max
      {kMinIsAvg, true},
      {kAvgIsMax, true},
      {{0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    const auto& p = c.params;
    SCOPED_TRACE(::testing::Message() << p.min_size << "/" << p.avg_size << "/" << p.max_size);
    // The predicate and the factory have to give the same answer, as callers may ask either.
    EXPECT_EQ(chunker_params_supported(p), c.supported);
    EXPECT_EQ(FastCdc::create(p).has_value(), c.supported);
  }
}

TEST(ChunkerParams, RefusalNamesTheSizes) {
  auto cdc = FastCdc::create({63, 256, 1024});
  ASSERT_FALSE(cdc);
  EXPECT_EQ(cdc.error(), "unsupported chunk sizes: min 63, avg 256, max 1024");
}

// ---- cuts ----

// Lengths computed by the Python reference (testing/fastcdc_ref.py) over the
// same splitmix64 bytes; both cut parities and both mask regions occur.
TEST(ChunkBoundaries, KnownCuts) {
  struct Case {
    ChunkerParams params;
    std::size_t size;
    std::uint64_t seed;
    std::vector<std::uint32_t> lengths;
  };
  // The lengths of each row add up to its size. The last chunk is whatever is left and may fall
  // below min_size, as the 104 bytes of seed 3 do with a min of 256.
  const Case cases[] = {
      {kLowest, 6000, 1,
       {371, 289, 280, 311, 862, 423, 465, 537, 232, 463, 266, 464, 282, 270, 277, 208}},
      {{1024, 4096, 16384}, 120000, 2,
       {8686, 15870, 5860, 7833, 5300, 9713, 2427, 3364, 7023, 1251, 5448,
        7566, 9433, 4118, 5627, 6748, 1941, 4206, 1070, 4544, 1972}},
      {kMinIsAvg, 5000, 3, {324, 404, 275, 372, 278, 263, 467, 333, 387, 712, 406, 309, 366, 104}},
      // log2(11586) = 13.50009: rounds up to 13 + 1
      {{4096, 11586, 65536}, 300001, 4,
       {16464, 15039, 18063, 17461, 13422, 23192, 51762, 19962, 6102, 21908, 19859,
        12692, 18674, 24051, 12468, 8882}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.params.avg_size << " seed " << c.seed);
    const Bytes data = pseudo_random(c.size, c.seed);
    EXPECT_EQ(lengths_of(split_buffer(make_cdc(c.params), data)), c.lengths);
  }
}

TEST(ChunkBoundaries, ShortInputsAreOneChunkAndEmptyHasNone) {
  for (const auto& params : {kLowest, kOddSizes, kUsual}) {
    const FastCdc cdc = make_cdc(params);
    EXPECT_TRUE(split_buffer(cdc, {}).empty());
    // min_size itself still counts as short: with kLowest, inputs of 1, 63 and 64 bytes each give
    // one extent at offset 0.
    for (const std::size_t size : {std::size_t{1}, std::size_t{params.min_size} - 1,
                                   std::size_t{params.min_size}}) {
      const Bytes data = pseudo_random(size, size);
      const std::vector<ChunkExtent> want{{0, static_cast<std::uint32_t>(size)}};
      EXPECT_EQ(split_buffer(cdc, data), want) << "size " << size;
    }
  }
}

TEST(ChunkBoundaries, DataWithoutCutPointsGivesMaxSizeChunks) {
  for (const auto& params : {kLowest, kOddSizes, kMinIsAvg, kUsual}) {
    SCOPED_TRACE(params.avg_size);
    // A tail of min_size or less would be returned without a search. Seven bytes more, 71 with
    // kLowest, make the search run and find nothing.
    const std::uint32_t rest = params.min_size + 7;  // the tail is searched too
    const Bytes zeros(3 * std::size_t{params.max_size} + rest, 0);
    const std::vector<std::uint32_t> want{params.max_size, params.max_size, params.max_size,
                                          rest};
    EXPECT_EQ(lengths_of(split_buffer(make_cdc(params), zeros)), want);
  }
}

// Hashing starts at the even position at or below min_size, so with an odd
// min_size a chunk may be one byte shorter.
TEST(ChunkBoundaries, EveryChunkButTheLastWithinMinAndMax) {
  struct Case {
    ChunkerParams params;
    Bytes data;
  };
  Bytes repeated;
  const Bytes block = pseudo_random(777, 9);
  // Gives 400 * 777 = 310,800 bytes. The period is shorter than the max of 1024 it is split with,
  // so cuts can recur in step with the block.
  for (int i = 0; i < 400; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  const Case cases[] = {
      {kLowest, pseudo_random(300'000, 5)},
      {kOddSizes, pseudo_random(300'001, 6)},
      {kMinIsAvg, repeated},
      {kAvgIsMax, pseudo_random(200'003, 7)},
      {kUsual, pseudo_random(5'000'000, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.avg_size);
    const auto chunks = split_buffer(make_cdc(c.params), c.data);
    // The lower bound is checked on all chunks but the last, so a split into one chunk would pass
    // without testing it.
    ASSERT_GT(chunks.size(), 2u);
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      // Together with the sum checked after the loop, this shows that the chunks cover the input
      // without gap or overlap.
      EXPECT_EQ(chunks[k].offset, offset);
      EXPECT_LE(chunks[k].length, c.params.max_size);
      if (k + 1 < chunks.size()) {
        EXPECT_GE(chunks[k].length, c.params.min_size & ~1u) << "chunk " << k;
      } else {
        EXPECT_GE(chunks[k].length, 1u);
      }
      offset += chunks[k].length;
    }
    EXPECT_EQ(offset, c.data.size());
  }
}

// ---- the search kernels against the described search ----

namespace search = cut_search;

// The cut-point search as described: two bytes a step from the even position
// at or below min_size, the small-chunk mask up to the center, the large-chunk
// mask up to the end of the window.
std::size_t described_cut(std::span<const std::uint8_t> w, const ChunkerParams& p) {
  // Rounds to the nearest power of two: avg 300 has a log2 of about 8.23, so bits is 8 and the
  // masks are entries 9 and 7.
  const auto bits = static_cast<std::size_t>(std::lround(std::log2(double(p.avg_size))));
  const std::uint64_t mask_s = search::kMasks[bits + 1];
  const std::uint64_t mask_l = search::kMasks[bits - 1];
  const std::size_t n = w.size();
  // No hash is computed here: a window that cannot exceed min_size is one chunk.
  if (n <= p.min_size) return n;
  const std::size_t remaining = std::min<std::size_t>(n, p.max_size);
  // In a window shorter than avg, center equals remaining, so the second range below is empty.
  const std::size_t center = n < p.avg_size ? n : p.avg_size;
  std::uint64_t h = 0;
  // Counts pairs of bytes, not bytes: min 65 gives i = 32, position 64. Both i and the hash carry
  // on from the first range into the second; only the mask changes.
  std::size_t i = p.min_size / 2;
  for (const auto& [end, mask] :
       {std::pair{center / 2, mask_s}, std::pair{remaining / 2, mask_l}}) {
    for (; i < end; ++i) {
      const std::size_t a = 2 * i;
      // Two steps of h = (h << 1) + gear folded into one. After the first byte the hash is already
      // one shift ahead, so the mask is shifted too; adding the second byte's gear brings them
      // level again.
      h = (h << 2) + (search::kGear[w[a]] << 1);
      // The position returned is the chunk's length, so the byte that completed the hash begins
      // the next chunk.
      if ((h & (mask << 1)) == 0) return a;
      h += search::kGear[w[a + 1]];
      if ((h & mask) == 0) return a + 1;
    }
  }
  return remaining;
}

// The first position p of [from, to) whose gear hash over data[origin..p]
// shares no bit with the mask, one byte a step from origin.
std::size_t described_first(const Bytes& data, std::size_t origin, std::size_t from,
                            std::size_t to, std::uint64_t mask) {
  std::uint64_t h = 0;
  for (std::size_t i = origin; i < to; ++i) {
    h = (h << 1) + search::kGear[data[i]];
    // Bytes from origin up to from only feed the hash and cannot hit. Returning to means no hit,
    // which is also the answer for an empty stretch.
    if (i >= from && (h & mask) == 0) return i;
  }
  return to;
}

// Zeros (no cut points) with short islands of random bytes.
Bytes zeros_with_islands(std::size_t n, std::uint64_t seed) {
  Bytes out(n, 0);
  std::mt19937_64 rng(seed);
  // Starts lie 1 to 6000 bytes apart and islands are 1 to 300 bytes long, so islands may touch or
  // overlap. One that would run past n is cut off, and a short output may stay all zeros.
  for (std::size_t at = rng() % 3000; at < n; at += 1 + rng() % 6000) {
    const Bytes island = pseudo_random(1 + rng() % 300, rng());
    std::copy_n(island.begin(), std::min(island.size(), n - at), out.begin() + at);
  }
  return out;
}

class SearchKernel : public ::testing::TestWithParam<search::Kernel> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the kernel is not entered on a
    // processor that would fault on its instructions.
    if (!search::kernel_available(GetParam())) {
      GTEST_SKIP() << "this processor lacks the kernel's instructions";
    }
  }
};

// PrintToString finds the PrintTo above through the enum's namespace. GoogleTest accepts only
// letters, digits and underscores in these names, so a kernel's name must keep to them.
INSTANTIATE_TEST_SUITE_P(Kernels, SearchKernel,
                         ::testing::Values(search::Kernel::plain, search::Kernel::avx512),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// Masks of few bits hit in almost every lane of the kernels, of many bits
// seldom; the stretches cover the kernels' tile sizes and their leftovers,
// with origins far before the stretch, right at it, and around the warm-up.
TEST_P(SearchKernel, FirstHitOfAnyMaskOverAnyStretch) {
  std::mt19937_64 rng(42);
  const std::size_t size = 160'000;
  const Bytes inputs[] = {pseudo_random(size, 21), zeros_with_islands(size, 22)};
  const std::size_t lengths[] = {0,    1,    2,    15,   16,   47,    48,    49,    63,
                                 255,  256,  257,  1023, 1024, 4097,  8191,  8192,  8193,
                                 16383, 16384, 16385, 32768 + 77, 70001};
  // A byte k steps back has been shifted k times, so bit 47 of the hash depends on the last 48
  // bytes. Leads of 47, 48 and 49 show whether a kernel takes in one byte too few.
  const std::size_t leads[] = {0, 1, 47, 48, 49, 5001};
  std::size_t cases = 0;
  std::size_t hits = 0;
  // Random masks of 1 to 20 bits, masks of the top bits only (the bits that
  // depend on the most bytes) and masks the sizes select.
  std::vector<std::uint64_t> masks = {std::uint64_t{1} << 47, std::uint64_t{3} << 46,
                                      search::kMasks[7], search::kMasks[15], search::kMasks[23]};
  for (const int bits : {1, 2, 4, 8, 13, 20}) {
    // Drawing a bit that is already set changes nothing, so the loop goes on until exactly the
    // wanted number of different bits is set.
    std::uint64_t mask = 0;
    while (std::popcount(mask) < bits) mask |= std::uint64_t{1} << (rng() % search::kWarmUp);
    masks.push_back(mask);
  }
  for (const Bytes& data : inputs) {
    for (const std::uint64_t mask : masks) {
      for (const std::size_t length : lengths) {
        for (const std::size_t lead : leads) {
          // Keeps origin + lead + length within the data: for the longest stretch, 70001 bytes
          // after a lead of 5001, origin is at most 84998.
          const std::size_t origin = rng() % (size - length - lead + 1);
          const std::size_t from = origin + lead;
          const std::size_t to = from + length;
          const std::size_t want = described_first(data, origin, from, to, mask);
          ASSERT_EQ(search::find_first(GetParam(), data.data(), origin, from, to, mask), want)
              << "mask " << std::hex << mask << std::dec << ", origin " << origin << ", from "
              << from << ", to " << to;
          ++cases;
          hits += want < to;
        }
      }
    }
  }
  // Guards against a one-sided sample. 2 inputs, 11 masks, 23 lengths and 6 leads make 3036 cases,
  // of which more than 759 must hit and more than 759 must miss.
  EXPECT_GT(hits, cases / 4);
  EXPECT_GT(cases - hits, cases / 4);
}

// Windows shorter than min, than avg, exactly max and odd, over random data
// and data without cut points, for the usual sizes, the edge sets and random
// ones. Small sizes cut often, so some windows cut at the very first position
// tested; they are counted, so that the case stays covered.
TEST_P(SearchKernel, CutsAsDescribed) {
  std::mt19937_64 rng(7);
  // The two sets with avg 11585 and 11586 lie on either side of 2 to the 13.5, so they round to 13
  // and 14 bits and select different masks.
  std::vector<ChunkerParams> param_sets = {kLowest,  kOddSizes, kMinIsAvg,
                                           kAvgIsMax, kUsual,    {4096, 11585, 65536},
                                           {4096, 11586, 65536}, {1023, 1023, 1023 * 3}};
  while (param_sets.size() < 20) {
    // The draws stay in order and in bounds: avg is 256 to 263143, min is 64 up to avg itself, and
    // max starts at the larger of avg and 1024.
    const std::uint32_t avg = (256u << (rng() % 11)) + static_cast<std::uint32_t>(rng() % 1000);
    const std::uint32_t min = 64 + static_cast<std::uint32_t>(rng() % (avg - 63));
    const std::uint32_t max = std::max(avg, 1024u) + static_cast<std::uint32_t>(rng() % (3 * avg));
    param_sets.push_back({min, avg, max});
  }
  std::size_t early = 0;
  for (const ChunkerParams& params : param_sets) {
    ASSERT_TRUE(chunker_params_supported(params));
    const FastCdc cdc = make_cdc(params);
    const auto bits = static_cast<std::size_t>(std::lround(std::log2(double(params.avg_size))));
    const std::uint64_t mask_s = search::kMasks[bits + 1];
    const std::uint64_t mask_l = search::kMasks[bits - 1];
    const std::size_t mn = params.min_size;
    const std::size_t avg = params.avg_size;
    const std::size_t mx = params.max_size;
    // Each size where the search changes its course is taken with its neighbours. mx + 7 offers
    // more than one chunk can hold, so the bytes past max must not matter.
    std::vector<std::size_t> sizes = {1,       mn - 1, mn,      mn + 1, avg - 1, avg,
                                      avg + 1, mx - 1, mx,      mx + 7};
    for (int k = 0; k < 6; ++k) sizes.push_back(mn + 1 + rng() % (mx - mn));
    // Sets with a max of up to 2048 get 150 rounds of fresh data, the others one: 16 sizes and 2
    // inputs make 4800 windows against 32.
    const int rounds = mx <= 2048 ? 150 : 1;
    for (int round = 0; round < rounds; ++round) {
      for (const std::size_t n : sizes) {
        const Bytes inputs[] = {pseudo_random(n, rng()), zeros_with_islands(n, rng())};
        for (const Bytes& data : inputs) {
          const std::size_t want = described_cut(data, params);
          ASSERT_EQ(search::cut_window(GetParam(), data, params, mask_s, mask_l), want)
              << mn << "/" << avg << "/" << mx << ", window of " << n;
          // cut_window was handed the masks chosen here, while the engine is asked through its own
          // interface, so this also checks its choice of masks and its own search.
          ASSERT_EQ(cdc.cut_point(data), want);
          // Counts hits in the first pair tested, positions 64 and 65 for a min of 64. Windows of
          // up to min + 1 bytes are left out, for they can return such a length without a hit.
          early += n > mn + 1 && want <= (mn & ~std::size_t{1}) + 1;
        }
      }
    }
  }
  EXPECT_GT(early, 0u);
}

// The engine looks its search up once per process, so each setting is tried
// in a child: this program again, running only the case below.
constexpr const char* kReportSearch = "ZB_TEST_REPORT_SEARCH";

TEST(SearchSetting, ChildReportsTheEngineSearch) {
  // Keeps the case out of ordinary runs, where nobody reads its output.
  if (std::getenv(kReportSearch) == nullptr) GTEST_SKIP() << "run as a child by the case below";
  // The parent looks for this exact line, so the two texts must change together. %s needs a
  // terminated string, hence the std::string.
  std::printf("engine search: %s\n", std::string(search::kernel_name(search::fastest_kernel())).c_str());
}

// A bench turns the AVX-512 search off with the setting; a name the
// processor cannot run, or no name, leaves the fastest.
TEST(SearchSetting, NamesTheEngineSearchWhereTheProcessorRunsIt) {
  // Worked out from kernel_available, so that the expectation does not rest on fastest_kernel,
  // whose answer is being checked.
  const search::Kernel fastest =
      search::kernel_available(search::Kernel::avx512) ? search::Kernel::avx512 : search::Kernel::plain;
  struct Case {
    std::optional<std::string> setting;
    search::Kernel want;
  };
  const Case cases[] = {
      {std::nullopt, fastest}, {"plain", search::Kernel::plain}, {"avx512", fastest},
      {"", fastest},           {"avx2", fastest},                {"PLAIN", fastest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    // Stays in force until the end of the loop body, so the child runs under it. It must be set
    // before the child starts, as the search is looked up once.
    zb::testing::ScopedEnv env(search::kKernelSetting, c.setting);
    env.set(kReportSearch, "1");
    // Read here, the link gives this program's path; handed on unread, it would mean whichever
    // process opens it.
    auto run = zb::testing::run_program(std::filesystem::read_symlink("/proc/self/exe"),
                                    {"--gtest_filter=SearchSetting.ChildReportsTheEngineSearch"},
                                    std::chrono::minutes(1));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0) << run->out << run->err;
    // The exit status alone proves little, since a child that skipped its case also ends with 0.
    // The newline keeps a longer name from matching.
    EXPECT_NE(run->out.find("engine search: " + std::string(search::kernel_name(c.want)) + "\n"),
              std::string::npos)
        << run->out;
  }
}

// ---- streaming ----

TEST(StreamChunker, SameCutsAsTheWholeBufferWhateverTheReadSizes) {
  struct Case {
    ChunkerParams params;
    std::size_t size;
  };
  const Case cases[] = {
      {kLowest, 60'000}, {kOddSizes, 60'001}, {kAvgIsMax, 70'000}, {kUsual, 2'500'000}};
  // From one byte at a time up to 1 << 24, which exceeds all the inputs, so that there the
  // chunker's request or the rest of the input sets the size of a read.
  const std::vector<std::vector<std::size_t>> read_patterns = {
      {1}, {7, 1, 4093}, {65537}, {1u << 24}, {1000, 0x10000 + 3, 2, 333333},
  };
  for (const auto& c : cases) {
    const Bytes data = pseudo_random(c.size, 11);
    const FastCdc cdc = make_cdc(c.params);
    const auto whole = split_buffer(cdc, data);
    for (const auto& sizes : read_patterns) {
      SCOPED_TRACE(::testing::Message() << c.params.avg_size << ", first read " << sizes[0]);
      StreamChunker chunker(cdc, cycling_reader(data, sizes));
      EXPECT_EQ(drain(chunker, data), whole);
    }
  }
}

// Reads that leave the unread rest just below, at and just above max_size
// when a chunk is cut: every cut still sees a full window, so the cuts are
// those of the whole buffer; the buffer does not grow with the input.
TEST(StreamChunker, FullWindowBeforeEveryCutWhenTheRestIsNearMaxSize) {
  for (const ChunkerParams& params : {kLowest, kOddSizes}) {
    const FastCdc cdc = make_cdc(params);
    const std::size_t mx = params.max_size;
    // Zeros, then random bytes, then zeros again: the chunker passes from full windows to early
    // cuts and back within one stream.
    Bytes mixed(3 * mx, 0);
    const Bytes middle = pseudo_random(4 * mx + 1, 31);
    mixed.insert(mixed.end(), middle.begin(), middle.end());
    mixed.resize(mixed.size() + 2 * mx, 0);
    // In zeros every chunk is a whole window: a short one shows at once.
    const Bytes inputs[] = {Bytes(9 * mx + 5, 0), pseudo_random(9 * mx + 3, 32), mixed,
                            Bytes(90 * mx + 1, 0)};
    // In zeros a cut takes mx bytes, so a read of 2 * mx - 1, if served whole, leaves mx - 1 after
    // one cut: a byte short of a full window, and the chunker must read again before cutting.
    const std::vector<std::vector<std::size_t>> read_patterns = {
        {mx - 1}, {mx}, {mx + 1}, {2 * mx - 1}, {3 * mx + 1}, {4 * mx - 1, 2}, {1}};
    std::vector<std::size_t> largest_requests;
    for (const Bytes& data : inputs) {
      const auto whole = split_buffer(cdc, data);
      // Kept over all read patterns of one input, so the list ends up with one figure per input.
      // The first and last are compared below: zeros of about 9 and 90 windows.
      std::size_t largest_request = 0;
      for (const auto& sizes : read_patterns) {
        SCOPED_TRACE(::testing::Message() << mx << ": " << data.size() << " bytes, reads of "
                                          << sizes[0]);
        std::size_t delivered = 0;
        // Counts through references, so the figures stay visible here even if the chunker keeps a
        // copy of the function.
        ReadFn counted = [inner = cycling_reader(data, sizes), &delivered, &largest_request](
                             std::span<std::uint8_t> into) mutable {
          largest_request = std::max(largest_request, into.size());
          auto got = inner(into);
          if (got) delivered += *got;
          return got;
        };
        StreamChunker chunker(cdc, counted);
        std::vector<ChunkExtent> chunks;
        for (;;) {
          auto chunk = chunker.next();
          ASSERT_TRUE(chunk);
          if (!*chunk) break;
          const Chunk& c = **chunk;
          // A cut at offset 1024 with max 1024 needs 2048 bytes delivered, or the whole input if
          // that is shorter. Cutting earlier could miss a cut point that had not arrived yet.
          ASSERT_GE(delivered, std::min(c.offset + mx, std::uint64_t{data.size()}))
              << "cut at " << c.offset << " before a full window";
          ASSERT_TRUE(std::equal(c.data.begin(), c.data.end(), data.begin() + c.offset));
          chunks.push_back({c.offset, static_cast<std::uint32_t>(c.data.size())});
        }
        EXPECT_EQ(chunks, whole);
      }
      largest_requests.push_back(largest_request);
    }
    // Room for a full window, and no more for the longest input than for the shortest.
    EXPECT_GE(largest_requests.front(), mx);
    EXPECT_EQ(largest_requests.back(), largest_requests.front());
  }
}

TEST(StreamChunker, EmptyStreamHasNoChunks) {
  // A named vector, because the reader keeps a reference to it.
  const Bytes empty;
  StreamChunker chunker(make_cdc(kLowest), cycling_reader(empty, {100}));
  auto first = chunker.next();
  ASSERT_TRUE(first);
  // The end of the stream is a success that holds no chunk, not an error.
  EXPECT_FALSE(*first);
}

TEST(StreamChunker, PipeFedInOddWrites) {
  const Bytes data = pseudo_random(3'000'017, 12);
  const FastCdc cdc = make_cdc(kUsual);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  common::UniqueFd read_end(ends[0]);
  common::UniqueFd write_end(ends[1]);
  // The input is far larger than a pipe holds, so writing has to go on while the chunker reads.
  // The closure owns the write end, which closes when the thread is done; if it stayed open in the
  // test body, the reader would wait forever for the end of the stream.
  std::thread writer([&data, fd = std::move(write_end)]() mutable {
    const std::size_t sizes[] = {1, 4099, 17, 70001, 3};
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < data.size(); ++k) {
      const std::size_t n = std::min(sizes[k % std::size(sizes)], data.size() - pos);
      const ssize_t w = ::write(fd.get(), data.data() + pos, n);
      if (w <= 0) return;
      // A write may take fewer bytes than asked, so the position moves by what was written.
      pos += static_cast<std::size_t>(w);
    }
  });
  StreamChunker chunker(cdc, read_end.get());
  const auto streamed = drain(chunker, data);
  // Joined after draining: before that the writer may be blocked on a full pipe.
  writer.join();
  EXPECT_EQ(streamed, split_buffer(cdc, data));
}

TEST(StreamChunker, RegularFileFromItsCurrentPosition) {
  const auto dir = zb::testing::make_temp_dir("chunker");
  const auto path = dir / "input";
  const Bytes data = pseudo_random(1'000'003, 13);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before it is opened for reading.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const std::size_t skip = 12345;
  ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(skip), SEEK_SET), static_cast<off_t>(skip));
  // Offsets count from where reading began, not from the start of the file: the chunk at file
  // position 12345 has offset 0.
  const Bytes tail(data.begin() + skip, data.end());
  const FastCdc cdc = make_cdc(kUsual);
  StreamChunker chunker(cdc, fd.get());
  EXPECT_EQ(drain(chunker, tail), split_buffer(cdc, tail));
  std::filesystem::remove_all(dir);
}

TEST(StreamChunker, ReadFailureIsReturnedAndFinal) {
  const Bytes data = pseudo_random(5000, 14);
  int calls = 0;
  ReadFn failing = [&](std::span<std::uint8_t> into) -> zb::Result<std::size_t, std::error_code> {
    if (++calls > 1) return std::unexpected(std::error_code(EIO, std::system_category()));
    // 700 bytes are above kLowest's min of 64 but below its max of 1024, so the chunker asks again
    // before it cuts. That second read fails, and the very first next() returns the error instead
    // of a chunk.
    const std::size_t n = std::min<std::size_t>(into.size(), 700);
    std::copy_n(data.begin(), n, into.begin());
    return n;
  };
  StreamChunker chunker(make_cdc(kLowest), failing);
  auto first = chunker.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), std::error_code(EIO, std::system_category()));
  const int calls_after_failure = calls;
  auto again = chunker.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
  // The error is remembered: asking again does not call the reader a second time.
  EXPECT_EQ(calls, calls_after_failure);
}

TEST(StreamChunker, FolderDescriptorFailsWithTheSystemError) {
  // Opening a folder for reading succeeds; it is read() that fails, with EISDIR.
  common::UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  StreamChunker chunker(make_cdc(kLowest), fd.get());
  auto chunk = chunker.next();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error(), std::error_code(EISDIR, std::system_category()));
}

// ---- BLAKE3 ----

TEST(ChunkHashing, KnownDigests) {
  struct Case {
    Bytes data;
    std::string_view hex;
  };
  // BLAKE3 works in chunks of 1024 bytes, so these rows hold no data, exactly one chunk, 100
  // chunks and 1024 chunks.
  const Case cases[] = {
      {{}, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {pattern_251(1024), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {pattern_251(102400), "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
      {pattern_251(1 << 20), "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_hex(hash_bytes(c.data)), c.hex) << c.data.size() << " bytes";
  }
}

TEST(ChunkHashing, AgreesWithB3sum) {
  const auto dir = zb::testing::make_temp_dir("b3sum");
  const auto path = dir / "data";
  const Bytes data = pseudo_random(3 * 1048576 + 17, 15);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  // Read before pclose, which ends the stream, but asserted after it, so that a missing program is
  // reported by its exit status first.
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ASSERT_EQ(WEXITSTATUS(::pclose(pipe)), 0) << "is b3sum installed?";
  ASSERT_TRUE(got);
  // Leaves out the newline that fgets keeps after the 64 digits.
  EXPECT_EQ(std::string_view(line).substr(0, 64), hash_hex(hash_bytes(data)));
  std::filesystem::remove_all(dir);
}

TEST(ChunkHashing, IncrementalEqualsOneShot) {
  const Bytes data = pseudo_random(300'000, 16);
  const ChunkHash whole = hash_bytes(data);
  // Sizes around BLAKE3's 64-byte blocks and 1024-byte chunks, some that fit neither, and the
  // whole input in one update.
  for (const std::size_t step : {1, 63, 64, 1000, 1024, 65537, 300'000}) {
    Hasher hasher;
    for (std::size_t pos = 0; pos < data.size(); pos += step) {
      hasher.update(std::span(data).subspan(pos, std::min(step, data.size() - pos)));
    }
    EXPECT_EQ(hasher.finalize(), whole) << "updates of " << step;
    EXPECT_EQ(hasher.finalize(), whole) << "finalize leaves the state";
  }
}

TEST(ChunkHashing, ResetAndCopyKeepStatesApart) {
  const Bytes data = pseudo_random(5000, 17);
  const auto first = std::span(data).first(2000);
  const auto rest = std::span(data).subspan(2000);
  Hasher hasher;
  hasher.update(first);
  // Copied after 2000 bytes, in the middle of BLAKE3's second 1024-byte chunk, so the copy must
  // carry the unfinished input along as well.
  Hasher copy = hasher;
  copy.update(rest);
  EXPECT_EQ(copy.finalize(), hash_bytes(data));
  EXPECT_EQ(hasher.finalize(), hash_bytes(first));
  hasher.reset();
  EXPECT_EQ(hasher.finalize(), hash_bytes(Bytes{}));
  hasher.update(std::as_bytes(std::span(data)));
  EXPECT_EQ(hasher.finalize(), hash_bytes(std::as_bytes(std::span(data))));
  EXPECT_EQ(hash_bytes(std::as_bytes(std::span(data))), hash_bytes(data));
}

// ---- text form and order ----

ChunkHash counting_hash() {
  ChunkHash h;
  // The two digits of every byte differ, so swapped nibbles would show: 0x01 must read "01", not
  // "10".
  constexpr std::uint8_t kRun[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  for (std::size_t i = 0; i < kChunkHashSize; ++i) h.bytes[i] = kRun[i % 8];
  return h;
}

TEST(ChunkHashText, HighNibbleFirstLowerCase) {
  const std::string_view want = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(hash_hex(counting_hash()), want);
  EXPECT_EQ(fmt::format("chunk {} gone", counting_hash()), fmt::format("chunk {} gone", want));
}

TEST(ChunkHashText, RoundTrip) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const ChunkHash h = hash_bytes(pseudo_random(seed * 37, seed));
    auto back = parse_chunk_hash(hash_hex(h));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, h);
  }
  auto counting = parse_chunk_hash(hash_hex(counting_hash()));
  ASSERT_TRUE(counting);
  EXPECT_EQ(*counting, counting_hash());
}

TEST(ChunkHashText, RefusedTextsAreQuotedInTheOneMessage) {
  const std::string hex = hash_hex(counting_hash());
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string prefix = "not a lower-case BLAKE3 hex hash: ";
  // Apart from the empty, 63- and 65-digit rows, the texts are 64 bytes long, so their length
  // alone would not refuse them. In the message, quotes and zero bytes are escaped while é stays
  // as it is.
  const Case cases[] = {
      {"", prefix + "\"\""},
      {hex.substr(0, 63), prefix + "\"" + hex.substr(0, 63) + "\""},
      {hex + "0", prefix + "\"" + hex + "0\""},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
       prefix + "\"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\""},
      {"F" + hex.substr(1), prefix + "\"F" + hex.substr(1) + "\""},
      {"0x" + hex.substr(2), prefix + "\"0x" + hex.substr(2) + "\""},
      {" " + hex.substr(1), prefix + "\" " + hex.substr(1) + "\""},
      {hex.substr(0, 63) + "g", prefix + "\"" + hex.substr(0, 63) + "g\""},
      {"\"" + hex.substr(1), prefix + "\"\\\"" + hex.substr(1) + "\""},
      {std::string(1, '\0') + hex.substr(1), prefix + "\"\\0" + hex.substr(1) + "\""},
      {"\xc3\xa9" + hex.substr(2), prefix + "\"\xc3\xa9" + hex.substr(2) + "\""},  // é, 2 bytes
  };
  for (const auto& c : cases) {
    auto parsed = parse_chunk_hash(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(ChunkHashOrder, ByteByByteFirstMostSignificantLikeTheTexts) {
  std::vector<ChunkHash> hashes;
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    ChunkHash h = hash_bytes(pseudo_random(seed, seed));
    // Of the 64 hashes 16 share this first byte, and 8 of those the second as well, so later bytes
    // have to decide.
    if (seed % 4 == 0) h.bytes[0] = 0x7f;  // ties on the first bytes
    if (seed % 8 == 0) h.bytes[1] = 0x00;
    hashes.push_back(h);
  }
  ChunkHash low;
  ChunkHash high;
  high.bytes[0] = 1;           // the first byte decides ...
  low.bytes[31] = 0xff;        // ... over every later one
  EXPECT_LT(low, high);
  hashes.push_back(low);
  hashes.push_back(high);

  std::sort(hashes.begin(), hashes.end());
  for (std::size_t k = 1; k < hashes.size(); ++k) {
    // The digits 0-9 sort before a-f in ASCII, so lower-case texts of equal length sort as their
    // bytes do.
    EXPECT_LE(hash_hex(hashes[k - 1]), hash_hex(hashes[k]));
    EXPECT_EQ(hashes[k - 1] == hashes[k], hash_hex(hashes[k - 1]) == hash_hex(hashes[k]));
  }
}

}  // namespace
}  // namespace zb::patch
