// The parallel fetcher against the local HTTPS server: chunks land in the
// store, failures are retried with pauses, one chunk failing for good stops
// the rest, and cancels end waits promptly.
#include "zb-patch/fetch.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/trusted_server_suite.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Clock;
using common::Url;
using testing::Faults;
using zb::testing::read_file;
using zb::testing::write_file;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 17 + i / 97) % 256);
  return s;
}

ChunkHash hash_of(std::string_view bytes) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

using FetchResult = zb::Result<void, PatchError>;

// fetch_chunks on a thread of its own, for tests that act while it runs.
class Running {
 public:
  explicit Running(std::function<FetchResult()> body)
      : thread_([this, body = std::move(body)] {
          result_ = body();
          ended_ = Clock::now();
        }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  FetchResult join() {
    thread_.join();
    return *result_;
  }
  Clock::time_point ended() const { return ended_; }

 private:
  std::optional<FetchResult> result_;
  Clock::time_point ended_;
  std::thread thread_;
};

class FetchChunks : public testing::TrustedServerSuite {
 protected:
  void SetUp() override {
    TrustedServerSuite::SetUp();
    dir_ = zb::testing::make_temp_dir("fetch");
    manifest_.chunk_base = std::string(kDefaultChunkBase);
  }
  void TearDown() override {
    TrustedServerSuite::TearDown();
    for (const auto& p : immutable_) std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
    fs::remove_all(dir_);
  }

  // A chunk of the manifest, published on the server (with other bytes of
  // the same length when `served_wrong`).
  ChunkHash chunk(std::size_t size, unsigned seed, bool served_wrong = false) {
    const std::string bytes = pattern(size, seed);
    const ChunkHash h = hash_of(bytes);
    manifest_.chunk_sizes[h] = static_cast<std::uint32_t>(size);
    content_[h] = bytes;
    const std::string hex = hash_hex(h);
    const fs::path served = server_->files_dir() / "chunks" / hex.substr(0, 2) / hex;
    fs::create_directories(served.parent_path());
    write_file(served, served_wrong ? pattern(size, seed + 1000) : bytes);
    return h;
  }
  // The chunk's address, formed by hand from the manifest's address.
  std::string path_of(const ChunkHash& h) {
    const std::string hex = hash_hex(h);
    return fmt::format("/files/chunks/{}/{}", hex.substr(0, 2), hex);
  }
  std::string url_of(const ChunkHash& h) { return server_->url(path_of(h)); }
  fs::path stored(const ChunkHash& h) { return dir_ / hash_hex(h); }
  fs::path part(const ChunkHash& h) { return dir_ / (hash_hex(h) + ".part"); }

  std::shared_ptr<FetchContext> context(std::uint32_t retries) {
    return std::make_shared<FetchContext>(*Url::parse(server_->url("/files/rel/manifest.json")),
                                          open_folder(dir_).value(), *client_, std::make_shared<Manifest>(manifest_),
                                          common::CancelFlag(), retries);
  }

  // The pauses the context's workers begin from now on, as (failures, pause).
  using Pauses = std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>>;
  static std::shared_ptr<Pauses> record_pauses(FetchContext& ctx) {
    auto pauses = std::make_shared<Pauses>();
    auto lock = std::make_shared<std::mutex>();
    ctx.before_pause = [pauses, lock](std::uint32_t failures, std::chrono::milliseconds pause) {
      std::lock_guard hold(*lock);
      pauses->emplace_back(failures, pause);
    };
    return pauses;
  }

  std::vector<testing::SeenRequest> requests_for(const ChunkHash& h) {
    std::vector<testing::SeenRequest> seen;
    for (auto& r : server_->requests()) {
      if (r.path == path_of(h)) seen.push_back(std::move(r));
    }
    return seen;
  }
  // Waits until the chunk was asked for `count` times.
  void await_requests(const ChunkHash& h, std::size_t count) {
    const auto give_up = Clock::now() + 20s;
    while (requests_for(h).size() < count) {
      ASSERT_LT(Clock::now(), give_up) << "the chunk was not requested " << count << " times";
      std::this_thread::sleep_for(10ms);
    }
  }

  fs::path dir_;
  Manifest manifest_;
  std::map<ChunkHash, std::string> content_;
  std::vector<fs::path> immutable_;
};

TEST_F(FetchChunks, FillsTheStoreWithEveryListedChunk) {
  struct Case {
    std::uint64_t parallel;
    std::size_t chunks;
  } cases[] = {{0, 3}, {3, 7}, {8, 3}, {8, 0}};
  unsigned seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} workers, {} chunks", c.parallel, c.chunks));
    std::vector<ChunkHash> list;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.chunks; ++i) {
      const std::size_t size = 1000 + 9000 * i;
      list.push_back(chunk(size, ++seed));
      total += size;
    }
    // A part file left by an earlier run is continued.
    if (!list.empty()) write_file(part(list.back()), content_[list.back()].substr(0, 400));
    server_->clear_requests();

    auto ctx = context(0);
    const auto r = fetch_chunks(list, ctx, c.parallel);
    ASSERT_TRUE(r) << r.error().display();
    for (const auto& h : list) {
      EXPECT_EQ(read_file(stored(h)), content_[h]);
      EXPECT_FALSE(fs::exists(part(h)));
      EXPECT_EQ(requests_for(h).size(), 1u);
    }
    EXPECT_EQ(ctx->downloaded.load(), list.empty() ? 0 : total - 400);
    EXPECT_FALSE(ctx->stop.load());
  }
}

TEST_F(FetchChunks, ZeroParallelDownloadsMeansOneWorker) {
  const ChunkHash first = chunk(100'000, 1);
  const ChunkHash second = chunk(1000, 2);
  server_->set_faults({.stall_after_bytes = 30'000, .paths = {path_of(first)}});

  auto ctx = context(0);
  Running run([&] { return fetch_chunks({first, second}, ctx, 0); });
  await_requests(first, 1);
  // All the server sends of the first chunk is in before the cancel.
  EXPECT_TRUE(testing::eventually([&] { return ctx->downloaded.load() >= 30'000; }, 20s));
  // A second worker, were there one, has had the time to ask for the other.
  std::this_thread::sleep_for(300ms);
  // The only worker is held up by the first chunk.
  EXPECT_TRUE(requests_for(second).empty());
  ctx->cancel.set();
  const auto r = run.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::cancelled());
  EXPECT_EQ(read_file(part(first)), content_[first].substr(0, 30'000));

  // A later run continues the part file.
  server_->clear_faults();
  server_->clear_requests();
  ASSERT_TRUE(fetch_chunks({first, second}, context(0), 0));
  EXPECT_EQ(read_file(stored(first)), content_[first]);
  EXPECT_EQ(read_file(stored(second)), content_[second]);
  const auto seen = requests_for(first);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=30000-");
}

TEST_F(FetchChunks, WrongBytesAreRetriedFromTheStartThenFailIntegrity) {
  for (std::uint32_t retries : {0u, 1u}) {
    SCOPED_TRACE(fmt::format("retries {}", retries));
    const ChunkHash wrong = chunk(5000, 10 + retries, /*served_wrong=*/true);
    auto ctx = context(retries);
    const auto pauses = record_pauses(*ctx);
    const auto started = Clock::now();
    const auto r = fetch_chunks({wrong}, ctx, 8);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PatchError::integrity(fmt::format("{} does not match its hash", url_of(wrong))));
    EXPECT_FALSE(fs::exists(part(wrong)));
    EXPECT_FALSE(fs::exists(stored(wrong)));
    const auto seen = requests_for(wrong);
    ASSERT_EQ(seen.size(), retries + 1);
    // The mismatching part file was removed, so no attempt continues it.
    for (const auto& s : seen) EXPECT_FALSE(s.header("Range").has_value());
    EXPECT_EQ(ctx->downloaded.load(), 5000u * (retries + 1));
    // A pause between attempts, none after the last.
    if (retries == 0) {
      EXPECT_EQ(*pauses, Pauses{});
    } else {
      EXPECT_EQ(*pauses, (Pauses{{1, 500ms}}));
      EXPECT_GE(took, 500ms);
    }
  }
}

TEST_F(FetchChunks, AttemptAfterAFailureContinuesThePartFile) {
  const ChunkHash flaky = chunk(50'000, 1);
  const ChunkHash fine = chunk(2000, 2);
  // Only the first attempt is cut, however late the retry comes.
  server_->set_faults({.cut_after_bytes = 20'000, .paths = {path_of(flaky)}, .first = 1});

  auto ctx = context(2);
  Running run([&] { return fetch_chunks({flaky, fine}, ctx, 2); });
  const auto r = run.join();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(stored(flaky)), content_[flaky]);
  EXPECT_EQ(read_file(stored(fine)), content_[fine]);
  const auto seen = requests_for(flaky);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Range"), "bytes=20000-");
}

TEST_F(FetchChunks, ChunkFailingForGoodStopsTheOthers) {
  const ChunkHash stalled = chunk(100'000, 1);
  const ChunkHash missing = chunk(1000, 2);
  fs::remove(server_->files_dir() / path_of(missing).substr(std::string_view("/files/").size()));
  const ChunkHash later = chunk(1000, 3);
  server_->set_faults({.stall_after_bytes = 10'000, .paths = {path_of(stalled)}});

  // One retry, whose pause waits until the stalled chunk is mid-body, so that
  // the other gives up while it is there.
  auto ctx = context(1);
  ctx->before_pause = [&downloaded = ctx->downloaded](std::uint32_t, std::chrono::milliseconds) {
    EXPECT_TRUE(testing::eventually([&] { return downloaded.load() >= 10'000; }, 20s));
  };
  const auto started = Clock::now();
  const auto r = fetch_chunks({stalled, missing, later}, ctx, 2);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::http(fmt::format("{}: HTTP 404 Not Found", url_of(missing))));
  EXPECT_TRUE(ctx->stop.load());
  // The stalled body would otherwise wait for the client's read timeout.
  EXPECT_LT(took, common::HttpClientOptions{}.read_timeout / 2);
  EXPECT_EQ(requests_for(missing).size(), 2u);
  EXPECT_TRUE(requests_for(later).empty());
  EXPECT_EQ(read_file(part(stalled)), content_[stalled].substr(0, 10'000));
}

TEST_F(FetchChunks, ARealErrorWinsOverTheStopItCauses) {
  // One worker spends a while hashing a long, complete but wrong part file,
  // which reads no flag; the other fails at once on a chunk the manifest has
  // no size for. Both errors are real and the first to arrive is kept:
  // usually the size error, but the hashing wins when the second worker
  // starts late on a loaded machine. Never a Cancelled from the stop.
  const std::size_t long_size = 32u << 20;
  const ChunkHash slow = hash_of("a long chunk");
  manifest_.chunk_sizes[slow] = static_cast<std::uint32_t>(long_size);
  write_file(part(slow), std::string(long_size, 'w'));
  const ChunkHash unknown = hash_of("a chunk without a size");

  auto ctx = context(0);
  const auto r = fetch_chunks({slow, unknown}, ctx, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == PatchError::manifest("no size for chunk " + hash_hex(unknown)) ||
              r.error().kind() == PatchError::Kind::Integrity)
      << r.error().display();
  // The hashing worker did meet its own error: its part file is gone.
  EXPECT_FALSE(fs::exists(part(slow)));
}

TEST_F(FetchChunks, FailuresAroundTheFilesAreNotRetried) {
  const ChunkHash unknown = hash_of("not in the manifest");
  const ChunkHash into_folder = chunk(1000, 1);
  fs::create_directories(stored(into_folder) / "inside");
  const ChunkHash pinned = chunk(1000, 2);
  write_file(part(pinned), pattern(1000, 99));
  const bool can_pin = std::system(("chattr +i '" + part(pinned).string() + "' 2>/dev/null").c_str()) == 0;
  if (can_pin) immutable_.push_back(part(pinned));

  struct Case {
    const char* name;
    ChunkHash hash;
    std::string display;
    std::size_t requests;
  } cases[] = {
      {"no size", unknown, "invalid manifest: no size for chunk " + hash_hex(unknown), 0},
      {"rename onto a folder", into_folder,
       fmt::format("storing {}: Is a directory (os error 21)", stored(into_folder).string()), 1},
      {"part file that cannot be removed", pinned,
       fmt::format("removing {}: Operation not permitted (os error 1)", part(pinned).string()), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!can_pin && c.hash == pinned) continue;
    auto ctx = context(3);
    const auto pauses = record_pauses(*ctx);
    const auto r = fetch_one_chunk(*ctx, c.hash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(*pauses, Pauses{}) << "retried";
    EXPECT_EQ(requests_for(c.hash).size(), c.requests);
  }

  // A chunk base the URL parser refuses fails before any request.
  manifest_.chunk_base = "https://[oops/";
  const ChunkHash any = chunk(1000, 3);
  server_->clear_requests();
  const auto r = fetch_one_chunk(*context(3), any);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Manifest);
  EXPECT_TRUE(r.error().display().starts_with("invalid manifest: chunk_base \"https://[oops/\": "))
      << r.error().display();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(FetchChunks, CancelDuringAPauseEndsItPromptly) {
  const ChunkHash failing = chunk(1000, 1);
  server_->set_faults({.status = 503, .paths = {path_of(failing)}});

  auto ctx = context(10);
  // After the fourth failure comes a pause of 4 s.
  common::Signal paused;
  std::chrono::milliseconds pause{};
  Clock::time_point pause_began;
  ctx->before_pause = [&](std::uint32_t failures, std::chrono::milliseconds p) {
    if (failures != 4) return;
    pause = p;
    pause_began = Clock::now();
    paused.set();
  };
  Running run([&] { return fetch_chunks({failing}, ctx, 1); });
  const bool in_pause = common::wait_for(paused, 30s);
  ctx->cancel.set();
  const auto r = run.join();
  ASSERT_TRUE(in_pause) << "the fourth pause never began";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::cancelled());
  EXPECT_EQ(pause, 4s);
  EXPECT_LT(run.ended() - pause_began, pause) << "the pause ran its course";
  EXPECT_EQ(requests_for(failing).size(), 4u);
}

}  // namespace
}  // namespace zb::patch
