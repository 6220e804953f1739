// One chunk's download against the local HTTPS server: continuation, start
// over, refused answers, over-long and short bodies, cancellation, and the
// file failures around the part file.
#include "zb-patch/download.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/trusted_server_suite.hpp"
#include "zb-patch/src/by_path.hpp"

namespace zb::patch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Url;
using testing::Faults;
using zb::testing::read_file;
using zb::testing::write_file;

// Bytes that differ from one position to the next, so a splice shows.
std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) % 256);
  return s;
}

ChunkHash hash_of(std::string_view bytes) {
  return hash_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(ContentRangeMatches, OnlyTheExactOffsetPrefixConfirms) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t offset;
    bool matches;
  } cases[] = {
      {std::nullopt, 100, false},
      {"bytes 100-999/1000", 100, true},
      {"bytes 100-", 100, true},
      {"bytes 100-x", 100, true},  // what follows the hyphen is not read
      {"bytes 100", 100, false},
      {"bytes 1000-1999/2000", 100, false},
      {"bytes 10-999/1000", 100, false},
      {"Bytes 100-999/1000", 100, false},
      {" bytes 100-999/1000", 100, false},
      {"bytes  100-999/1000", 100, false},
      {"", 0, false},
      {"bytes 0-999/1000", 0, true},
      {"bytes 18446744073709551615-", UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_range_matches(c.value, c.offset), c.matches)
        << (c.value ? std::string(*c.value) : "<absent>") << " at " << c.offset;
  }
}

class DownloadChunk : public testing::TrustedServerSuite {
 protected:
  void SetUp() override {
    TrustedServerSuite::SetUp();
    dir_ = zb::testing::make_temp_dir("download");
    ctx_ = make_context();
  }
  void TearDown() override {
    TrustedServerSuite::TearDown();
    fs::remove_all(dir_);
  }

  std::unique_ptr<FetchContext> make_context() {
    return std::make_unique<FetchContext>(*Url::parse(server_->url("/files/rel/manifest.json")),
                                          open_folder(dir_).value(), *client_, std::make_shared<Manifest>(),
                                          common::CancelFlag(), 0);
  }
  // Serves `bytes` at /files/c/<name> and returns its address.
  Url serve(std::string_view name, std::string_view bytes) {
    fs::create_directories(server_->files_dir() / "c");
    write_file(server_->files_dir() / "c" / name, bytes);
    return *Url::parse(server_->url(fmt::format("/files/c/{}", name)));
  }
  std::vector<testing::SeenRequest> requests_to(const Url& url) {
    std::vector<testing::SeenRequest> seen;
    for (auto& r : server_->requests()) {
      if (server_->url(r.path) == url.href()) seen.push_back(std::move(r));
    }
    return seen;
  }
  std::string http_text(const Url& url, std::string_view rest) {
    return fmt::format("download failed: {}{}", url.href(), rest);
  }

  fs::path dir_;
  std::unique_ptr<FetchContext> ctx_;
};

// The answers to a continuation request and to a fresh one, and what each
// leaves in the part file and the counter.
TEST_F(DownloadChunk, ResumesOnlyWhatTheServerConfirms) {
  const std::string content = pattern(1000);
  const Url url = serve("one", content);
  struct Case {
    const char* name;
    std::optional<std::string> part;  // the part file before the call
    Faults faults;
    std::optional<std::string> range;  // the Range header sent
    std::optional<std::string> error;  // display text after the URL, or success
    std::string part_after;
    std::uint64_t downloaded;
  } cases[] = {
      {"confirmed continuation", content.substr(0, 100), {}, "bytes=100-", std::nullopt, content, 900},
      {"continuation from the wrong start", content.substr(0, 100), {.content_range = "bytes 0-999/1000"},
       "bytes=100-", ": HTTP 206 Partial Content", content.substr(0, 100), 0},
      {"continuation spelled Bytes", content.substr(0, 100), {.content_range = "Bytes 100-999/1000"}, "bytes=100-",
       ": HTTP 206 Partial Content", content.substr(0, 100), 0},
      {"empty Content-Range", content.substr(0, 100), {.content_range = ""}, "bytes=100-",
       ": HTTP 206 Partial Content", content.substr(0, 100), 0},
      {"whole answer to a continuation", std::string(100, 'x'), {.ignore_range = true}, "bytes=100-", std::nullopt,
       content, 1000},
      {"no part file", std::nullopt, {}, std::nullopt, std::nullopt, content, 1000},
      {"empty part file", "", {}, std::nullopt, std::nullopt, content, 1000},
      {"part file longer than the chunk", std::string(1200, 'x'), {}, std::nullopt, std::nullopt, content, 1000},
      {"206 without asking", std::nullopt, {.status = 206}, std::nullopt, ": HTTP 206 Partial Content", "<none>",
       0},
      {"server error", content.substr(0, 100), {.status = 503}, "bytes=100-", ": HTTP 503 Service Unavailable",
       content.substr(0, 100), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path part = dir_ / "one.part";
    fs::remove(part);
    if (c.part) write_file(part, *c.part);
    server_->set_faults(c.faults);
    server_->clear_requests();
    ctx_ = make_context();

    const auto r = download_chunk(*ctx_, url, part.filename(), content.size());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), PatchError::Kind::Http);
      EXPECT_EQ(r.error().display(), http_text(url, *c.error));
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, hash_of(content));
    }
    EXPECT_EQ(fs::exists(part) ? read_file(part) : "<none>", c.part_after);
    EXPECT_EQ(ctx_->downloaded.load(), c.downloaded);
    const auto seen = requests_to(url);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Range"), c.range);
    EXPECT_EQ(seen[0].header_count("Range"), c.range ? 1u : 0u);
  }
}

TEST_F(DownloadChunk, RefusedStatusesLeaveNoPartFile) {
  const Url missing = *Url::parse(server_->url("/files/c/missing"));
  const auto r = download_chunk(*ctx_, missing, "missing.part", 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), http_text(missing, ": HTTP 404 Not Found"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.part"));

  // Any 2xx other than 206 is a whole body, even one without a standard name.
  const Url odd = *Url::parse(server_->url("/status/299"));
  const auto whole = download_chunk(*ctx_, odd, "odd.part", 11);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, hash_of("status 299\n"));
}

// A 204 starts over, receives nothing and is short by the whole chunk.
TEST_F(DownloadChunk, NoContentIsShortByTheWholeChunk) {
  const Url url = serve("none", pattern(1000));
  const fs::path part = dir_ / "none.part";
  write_file(part, std::string(1200, 'x'));
  server_->set_faults({.status = 204});
  const auto r = download_chunk(*ctx_, url, part.filename(), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), http_text(url, ": connection closed after 0 of 1000 bytes"));
  EXPECT_EQ(read_file(part), "");
}

TEST_F(DownloadChunk, BodyLongerThanTheChunkRemovesThePartFile) {
  const std::string content = pattern(1000);
  const Url url = serve("long", content);
  const fs::path part = dir_ / "long.part";
  const std::optional<std::string> starts[] = {std::nullopt, content.substr(0, 500)};
  for (const auto& before : starts) {
    SCOPED_TRACE(before ? "continued" : "fresh");
    if (before) write_file(part, *before);
    ctx_ = make_context();
    const auto r = download_chunk(*ctx_, url, part.filename(), 999);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PatchError::Kind::Integrity);
    EXPECT_EQ(r.error().display(), fmt::format("integrity check failed: {} is longer than 999 bytes", url.href()));
    EXPECT_FALSE(fs::exists(part));
    // The piece that crossed the limit is not counted.
    EXPECT_EQ(ctx_->downloaded.load(), 0u);
  }
}

TEST_F(DownloadChunk, ShortBodiesKeepWhatArrivedForTheNextCall) {
  const std::string content = pattern(1000);
  const fs::path part = dir_ / "short.part";

  // The server's file is shorter than the chunk: a complete answer, too short.
  const Url shorter = serve("short", content.substr(0, 900));
  auto r = download_chunk(*ctx_, shorter, part.filename(), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), http_text(shorter, ": connection closed after 900 of 1000 bytes"));
  EXPECT_EQ(read_file(part), content.substr(0, 900));

  // A connection cut mid-body is a transfer failure; the next call asks for
  // the rest and the digest covers the whole file.
  fs::remove(part);
  ctx_ = make_context();
  const Url url = serve("cut", content);
  server_->set_faults({.cut_after_bytes = 600});
  r = download_chunk(*ctx_, url, part.filename(), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PatchError::Kind::Http);
  EXPECT_TRUE(r.error().display().starts_with(
      fmt::format("download failed: request or response body error for url ({}): ", url.href())))
      << r.error().display();
  EXPECT_EQ(read_file(part), content.substr(0, 600));
  EXPECT_EQ(ctx_->downloaded.load(), 600u);

  server_->clear_faults();
  server_->clear_requests();
  r = download_chunk(*ctx_, url, part.filename(), 1000);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, hash_of(content));
  EXPECT_EQ(read_file(part), content);
  EXPECT_EQ(ctx_->downloaded.load(), 1000u);
  const auto seen = requests_to(url);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=600-");
}

TEST_F(DownloadChunk, CompletePartFileIsHashedWithoutARequest) {
  const std::string content = pattern(1000);
  const Url url = serve("done", content);
  const fs::path part = dir_ / "done.part";
  // Also a wrong one: judging the digest is the caller's part.
  for (const std::string& on_disk : {content, pattern(1000, 3)}) {
    write_file(part, on_disk);
    ctx_->cancel.set();
    const auto r = download_chunk(*ctx_, url, part.filename(), 1000);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, hash_of(on_disk));
    EXPECT_EQ(ctx_->downloaded.load(), 0u);
  }
  EXPECT_TRUE(requests_to(url).empty());
}

TEST_F(DownloadChunk, StoppedBeforeTheCallSendsNothing) {
  const std::string content = pattern(1000);
  const Url url = serve("stopped", content);
  const fs::path part = dir_ / "stopped.part";
  write_file(part, content.substr(0, 100));
  ctx_->stop.store(true);
  const auto r = download_chunk(*ctx_, url, part.filename(), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::cancelled());
  EXPECT_EQ(read_file(part), content.substr(0, 100));
  EXPECT_TRUE(requests_to(url).empty());
}

TEST_F(DownloadChunk, CancelDuringAStalledBodyFlushesWhatArrived) {
  // Less than the write buffer arrives, so only the flush puts it on disk.
  const std::string content = pattern(200'000);
  const Url url = serve("stall", content);
  const fs::path part = dir_ / "stall.part";
  server_->set_faults({.stall_after_bytes = 70'000});

  std::atomic<std::int64_t> cancelled_at{0};
  std::thread canceller([&] {
    // Counted once written to the part's buffer; the server sends no more.
    while (ctx_->downloaded.load() < 70'000) std::this_thread::sleep_for(5ms);
    cancelled_at = common::Clock::now().time_since_epoch().count();
    ctx_->cancel.set();
  });
  const auto r = download_chunk(*ctx_, url, part.filename(), content.size());
  const auto ended = common::Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PatchError::cancelled());
  // Ended by the cancel: the stalled body would otherwise have waited for the
  // client's read timeout.
  const auto after_cancel = ended - common::Clock::time_point(common::Clock::duration(cancelled_at.load()));
  EXPECT_LT(after_cancel, common::HttpClientOptions{}.read_timeout / 2);
  EXPECT_EQ(read_file(part), content.substr(0, 70'000));
  EXPECT_EQ(ctx_->downloaded.load(), 70'000u);
}

// A link under a part file's name is no download of ours: it is neither
// measured, read nor written through; it goes, and the chunk is fetched from
// its first byte into a part file of its own.
TEST_F(DownloadChunk, ALinkUnderThePartFilesNameGoesAndTheChunkIsFetchedAfresh) {
  const std::string content = pattern(1000);
  const Url url = serve("linked", content);
  const fs::path part = dir_ / "linked.part";
  const fs::path target = dir_ / "target";
  struct Case {
    const char* name;
    std::optional<std::string> target;  // none: a dangling link
  } cases[] = {
      {"link to an empty file", ""},
      {"link to a part of the chunk", content.substr(0, 400)},
      {"link to the whole chunk", content},
      {"dangling link", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part);
    fs::remove(target);
    if (c.target) write_file(target, *c.target);
    fs::create_symlink(target, part);
    server_->clear_requests();
    ctx_ = make_context();

    const auto r = download_chunk(*ctx_, url, part.filename(), content.size());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, hash_of(content));
    EXPECT_FALSE(fs::is_symlink(part));
    EXPECT_EQ(read_file(part), content);
    EXPECT_EQ(ctx_->downloaded.load(), content.size());
    const auto seen = requests_to(url);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Range"), std::nullopt);
    if (c.target) {
      EXPECT_EQ(read_file(target), *c.target);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// Nor is a pipe or a folder under a part file's name: neither is opened
// (a pipe without a reader would fail the open, a folder the read), and a
// folder goes with its content, its links without what they lead to.
TEST_F(DownloadChunk, APipeOrAFolderUnderThePartFilesNameGoesAndTheChunkIsFetchedAfresh) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "folder");
  write_file(outside / "file", "kept");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder",
       [&](const fs::path& p) { zb::testing::make_junk_folder(p, outside / "file", outside / "folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer than a folder's own length, which a measure could take as bytes.
    const std::string content = pattern(100'000);
    const Url url = serve(c.name, content);
    const fs::path part = dir_ / (std::string(c.name) + ".part");
    c.plant(part);
    ctx_ = make_context();

    const auto r = download_chunk(*ctx_, url, part.filename(), content.size());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, hash_of(content));
    EXPECT_EQ(read_file(part), content);
    EXPECT_EQ(ctx_->downloaded.load(), content.size());
    const auto seen = requests_to(url);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Range"), std::nullopt);
    EXPECT_EQ(read_file(outside / "file"), "kept");
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
  }
}

// A write that fails midway loses the buffered rest, and the next call
// continues from what really reached the file, re-hashing it.
TEST_F(DownloadChunk, WriteFailureLosesOnlyTheBufferAndTheNextCallRecovers) {
  const std::string content = pattern(400'000);
  const Url url = serve("write", content);
  const fs::path part = dir_ / "write.part";
  constexpr rlim_t kLimit = 300'000;

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto r = download_chunk(*ctx_, url, part.filename(), content.size());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), fmt::format("writing {}: File too large (os error 27)", part.string()));
  EXPECT_EQ(read_file(part), content.substr(0, kLimit));

  server_->clear_requests();
  r = download_chunk(*ctx_, url, part.filename(), content.size());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, hash_of(content));
  EXPECT_EQ(read_file(part), content);
  const auto seen = requests_to(url);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), fmt::format("bytes={}-", kLimit));
}

}  // namespace
}  // namespace zb::patch
