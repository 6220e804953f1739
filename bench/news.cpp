// The devlog scanner on hostile feeds, each figure beside a plain feed of the
// same size, on one core. Prints figures only.
//
//   bench_news [--mib N] [--runs N] [--no-command] [--only TEXT]
//
// For each feed (default 16 MiB) it prints the processor time of the scan
// alone on the one core the benchmark is pinned to (the feed's bytes to the
// reply's JSON, as the news command does after the transfer), and the time
// from start to answer of the whole news command against the local HTTPS
// test server serving that feed. --only measures the feeds whose name holds
// TEXT, beside the plain one.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/site/news.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "bench/measure.hpp"

namespace {

using zb::bench::best_seconds;
using zb::bench::number_after;

namespace fs = std::filesystem;

struct Shape {
  const char* name;
  // The feed of about `size` bytes.
  std::function<std::string(std::size_t size)> make;
};

std::string repeat(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

std::string item(std::string_view title, std::string_view description = "A short note.") {
  return fmt::format("<item><title>{}</title><link>https://zembrithal.com/en/devlog/p</link>"
                     "<pubDate>Tue, 14 Oct 2025 10:00:00 +0000</pubDate><category>Patch notes</category>"
                     "<description>{}</description></item>\n",
                     title, description);
}

constexpr std::string_view kHead = "<?xml version=\"1.0\"?><rss><channel><title>Devlog</title>\n";
constexpr std::string_view kTail = "</channel></rss>\n";

std::string wrap(std::string body) { return std::string(kHead) + body + std::string(kTail); }

// Four ordinary posts whose descriptions fill the size: prose with a little
// markup and a few references.
std::string plain_items(std::size_t size) {
  const std::string prose = repeat(
      "The tides rise over the western towers &amp; the <b>harbour</b> opens at dawn. "
      "Patch notes follow in the next post; thank you for playing &#8212; the team.\n",
      size / 4);
  std::string body;
  for (int i = 0; i < 4; ++i) body += item(fmt::format("Patch 0.{}", i), prose);
  return body;
}

std::string plain(std::size_t size) { return wrap(plain_items(size)); }

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"plain feed", plain},
      {"a title of '&' only", [](std::size_t n) { return wrap(item(std::string(n, '&'))); }},
      {"a description of '&' only", [](std::size_t n) { return wrap(item("T", std::string(n, '&'))); }},
      {"'&' with a ';' only at the end",
       [](std::size_t n) { return wrap(item("T", std::string(n, '&') + ";")); }},
      {"a 4 MiB title of \"&a\", rest plain",
       [](std::size_t n) {
         const std::size_t title = std::min<std::size_t>(4 << 20, n / 2);
         return wrap(item(repeat("&a", title) + ";") + plain_items(n - title));
       }},
      {"unknown names just within reach", [](std::size_t n) { return wrap(item(repeat("&abcdefghi;", n))); }},
      {"numeric references", [](std::size_t n) { return wrap(item("T", repeat("&#x1F600;&#65;", n))); }},
      {"a description of '<' only", [](std::size_t n) { return wrap(item("T", std::string(n, '<'))); }},
      {"a description of words", [](std::size_t n) { return wrap(item("T", repeat("a ", n))); }},
      {"a description of white space", [](std::size_t n) { return wrap(item("T", repeat(" \t\n", n))); }},
      {"\"<title\" that never opens one",
       [](std::size_t n) { return wrap("<item>" + repeat("<titlex", n) + "</item>"); }},
      {"a title that never closes",
       [](std::size_t n) { return wrap("<item><link>https://a/</link><title>" + std::string(n, 'x') + "</item>"); }},
      {"empty items", [](std::size_t n) { return wrap(repeat("<item></item>", n)); }},
      {"items that never close", [](std::size_t n) { return wrap(repeat("<item>", n)); }},
      {"unclosed full-content blocks",
       [](std::size_t n) { return wrap(repeat("<item><content:encoded><title>x</title></item>", n)); }},
      {"invalid UTF-8", [](std::size_t n) { return wrap(item(std::string(n, '\xFF'))); }},
  };
  return all;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Best of the runs, in seconds of the calling thread's processor time: other
// work on the same core does not count.
double best_cpu_seconds(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const double start = thread_cpu_seconds();
    work();
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = std::size_t(16) << 20;
  int runs = 3;
  bool command = true;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<long> value;
    if (arg == "--mib" && (value = number_after(i, argc, argv))) {
      size = static_cast<std::size_t>(*value) << 20;
    } else if (arg == "--runs" && (value = number_after(i, argc, argv))) {
      runs = static_cast<int>(*value);
    } else if (arg == "--no-command") {
      command = false;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      fmt::print(stderr, "usage: bench_news [--mib N] [--runs N] [--no-command] [--only TEXT]\n");
      return 2;
    }
  }

  // The website of the local test service serves the feed; it is read anew
  // at every request, so one server serves every shape.
  const fs::path root = zb::testing::make_temp_dir("bench-news");
  const fs::path feed_file = root / "devlog.rss";
  zb::testing::write_file(feed_file, "");
  std::optional<zb::testing::TestServer> server;
  std::optional<zb::testing::TestApp> app;
  if (command) {
    auto started = zb::testing::TestServer::start(zb::testing::source_dir() / "testing" / "update_server.py",
                                                  {"--devlog", feed_file.string()});
    if (!started) {
      fmt::print(stderr, "bench_news: the test server did not start: {}\n", started.error());
      return 1;
    }
    server.emplace(std::move(*started));
    if (auto trusted = zb::testing::trusting_client(*server); !trusted) {
      fmt::print(stderr, "bench_news: {}\n", trusted.error());
      return 1;
    }
    app.emplace(root / "app");
  }
  // After the server started, so that only the launcher's side is pinned.
  if (!zb::bench::pin_to_one_core()) fmt::print(stderr, "bench_news: could not pin to one core; figures use any core\n");

  fmt::print("devlog scanner, {:.0f} MiB feeds, one core, best of {}\n", double(size) / (1 << 20), runs);
  fmt::print("{:<40} {:>10} {:>10} {:>10}\n", "feed", "scan cpu", "x plain", command ? "news" : "");
  double plain_scan = 0;
  for (const Shape& shape : shapes()) {
    if (plain_scan != 0 && !std::string_view(shape.name).contains(only)) continue;
    const std::string feed = shape.make(size);
    std::size_t reply_bytes = 0;
    const double scan = best_cpu_seconds(runs, [&] {
      reply_bytes = zb::app::serialize_news(zb::app::parse_news(zb::app::decode_feed_text(feed))).size();
    });
    if (plain_scan == 0) plain_scan = scan;
    std::string whole;
    if (command) {
      zb::testing::write_file(feed_file, feed);
      std::string reply;
      const double seconds = best_seconds(runs, [&] {
        reply = zb::testing::answer_text(zb::app::news(**app, server->url("/en/devlog.rss")));
      });
      whole = reply.starts_with("[") ? fmt::format("{:9.3f}s", seconds) : "failed: " + reply.substr(0, 60);
    }
    fmt::print("{:<40} {:9.3f}s {:9.1f}x {:>10}   ({} bytes replied)\n", shape.name, scan, scan / plain_scan, whole,
               reply_bytes);
    std::fflush(stdout);
  }
  app.reset();
  server.reset();
  fs::remove_all(root);
  return 0;
}
