// The launcher's page at work, end to end: zembrithal-launcher-local under
// Xvfb, driven by WebKitWebDriver through real clicks and key strokes,
// against the local test service (account service, devlog and launcher
// update site, patch server with a signed release of the stand-in game).
//
// The cases share one launcher and run in the order written: signed out
// first, then sign-in, then the install, Play and the dialogs on what the
// earlier cases left behind.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/launcher_session.hpp"
#include "tests/support/launcher_version.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/shared_launcher_suite.hpp"
#include "tests/support/test_server.hpp"

namespace zb::testing {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace wd = webdriver;
using namespace std::chrono_literals;

std::vector<json::Value> json_lines(const fs::path& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

// What the page shows and does, read and done through WebDriver.
class Page {
 public:
  explicit Page(LauncherSession& s) : s_(s) {}

  std::string eval(std::string_view script, std::string_view args = "[]") {
    const json::Value v = s_.execute(script, args);
    return v.is_string() ? *v.as_string() : wd::compact(v);
  }
  std::string text(std::string_view id) {
    return eval("return document.getElementById(arguments[0]).textContent;", "[" + wd::quoted(id) + "]");
  }
  std::string value(std::string_view id) {
    return eval("return document.getElementById(arguments[0]).value;", "[" + wd::quoted(id) + "]");
  }
  bool flag(std::string_view id, std::string_view property) {
    return eval("return String(document.getElementById(arguments[0])[arguments[1]]);",
                "[" + wd::quoted(id) + "," + wd::quoted(property) + "]") == "true";
  }
  bool hidden(std::string_view id) { return flag(id, "hidden"); }
  bool disabled(std::string_view id) { return flag(id, "disabled"); }
  bool open(std::string_view id) { return flag(id, "open"); }
  std::string focused() { return eval("return document.activeElement ? document.activeElement.id : '';"); }

  void click(std::string_view css) { s_.click(css); }
  void type(std::string_view css, std::string_view text) { s_.type(css, text); }
  void clear(std::string_view css) {
    s_.driver().call("POST", "/element/" + s_.find(css) + "/clear", "{}");
  }
  void replace(std::string_view css, std::string_view text) {
    clear(css);
    type(css, text);
  }

  // True once `condition` (a function body) returns true.
  bool wait(std::string_view condition, std::chrono::milliseconds limit = 20s, std::string_view args = "[]") {
    const std::string script = "return String(Boolean((() => { " + std::string(condition) + " })()));";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      try {
        if (eval(script, args) == "true") return true;
      } catch (const std::exception&) {
        // A page that is loading again cannot run scripts for a moment.
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  // True once the element's text is `expected`; the test's message names
  // what it read last.
  ::testing::AssertionResult shows(std::string_view id, std::string_view expected,
                                   std::chrono::milliseconds limit = 20s) {
    if (wait("return document.getElementById(arguments[0]).textContent === arguments[1];", limit,
             "[" + wd::quoted(id) + "," + wd::quoted(expected) + "]")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "#" << id << " reads \"" << text(id) << "\", not \"" << expected << "\"";
  }

  void resize(int width, int height) {
    s_.driver().call("POST", "/window/rect", fmt::format(R"({{"width":{},"height":{}}})", width, height));
    wait(fmt::format("return innerWidth === {} && innerHeight === {};", width, height), 5s);
  }
  // Screenshots at the window's two widths of interest.
  void screenshots(std::string_view name) {
    for (const int width : {960, 760}) {
      resize(width, 600);
      s_.screenshot(fmt::format("page_{}_{}", name, width));
    }
    resize(960, 600);
  }

  // Loads the page anew: the page state starts over, the back end's stays.
  // Returns once the new page has loaded (the old one carries a mark).
  void reload() {
    eval("window.zbBeforeReload = true; location.reload(); return '';");
    if (!wait("return window.zbBeforeReload === undefined && document.readyState === 'complete';", 30s)) {
      ADD_FAILURE() << "the page did not load again";
    }
  }

 private:
  LauncherSession& s_;
};

struct WindowSize {
  int width;
  int height;
};

// What of the sign-in view does not fit the window: the document or the
// view scrolling either way, the plaque ending below the window, or an
// error line reaching out of the plaque or wider than itself; empty when it
// all fits.
std::string sign_in_overflow(Page& p) {
  return p.eval(R"(
    const out = [];
    const doc = document.scrollingElement;
    const view = document.getElementById('login-view');
    for (const [name, e] of [['document', doc], ['view', view]]) {
      if (e.scrollHeight > e.clientHeight) out.push(`${name} ${e.scrollHeight} > ${e.clientHeight} high`);
      if (e.scrollWidth > e.clientWidth) out.push(`${name} ${e.scrollWidth} > ${e.clientWidth} wide`);
    }
    for (const css of ['.auth', '.auth .switch']) {
      const bottom = document.querySelector(css).getBoundingClientRect().bottom;
      if (bottom > innerHeight) out.push(`${css} ends at ${bottom} of ${innerHeight}`);
    }
    const plaque = document.querySelector('.auth').getBoundingClientRect();
    for (const e of document.querySelectorAll('.auth .error')) {
      if (e.getClientRects().length === 0) continue;
      const r = e.getBoundingClientRect();
      if (r.left < plaque.left || r.right > plaque.right || r.bottom > plaque.bottom) {
        out.push(`#${e.id} [${r.left} ${r.right} ${r.bottom}] leaves the plaque [${plaque.left} ${plaque.right} ${plaque.bottom}]`);
      }
      if (e.scrollWidth > e.clientWidth) out.push(`#${e.id} ${e.scrollWidth} wide in ${e.clientWidth}`);
    }
    return out.join(', ');
  )");
}

// sRGB channel 0-255 to linear light, and the relative luminance of WCAG 2.
double linear(double channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(double r, double g, double b) { return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b); }

// The contrast of the text of `css` against the brightest pixel behind it:
// the text is made transparent, the window's picture is taken from the X
// server, and the box of the text's own glyphs (an image beside them left
// out) is searched.
double contrast_behind(LauncherSession& s, Page& p, std::string_view css, std::string_view picture) {
  const json::Value box = s.execute(R"(
    const element = document.querySelector(arguments[0]);
    const r = {left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity};
    const texts = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node !== null; node = texts.nextNode()) {
      if (node.textContent.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        r.left = Math.min(r.left, line.left);
        r.top = Math.min(r.top, line.top);
        r.right = Math.max(r.right, line.right);
        r.bottom = Math.max(r.bottom, line.bottom);
      }
    }
    const rgb = getComputedStyle(element).color.match(/[\d.]+/g).map(Number);
    // At once: a link fades its colour in and out.
    element.style.transition = 'none';
    element.style.color = 'transparent';
    return [r.left, r.top, r.right, r.bottom, rgb[0], rgb[1], rgb[2], devicePixelRatio];
  )", "[" + wd::quoted(css) + "]");
  const std::string png = s.screenshot(picture);
  p.eval("const e = document.querySelector(arguments[0]); e.style.color = ''; e.style.transition = ''; return '';",
         "[" + wd::quoted(css) + "]");
  const auto* v = box.as_array();
  if (v == nullptr || v->size() != 8) {
    ADD_FAILURE() << css << ": " << wd::compact(box);
    return 0;
  }
  auto at = [&](std::size_t i) { return (*v)[i].as_double().value_or(0); };
  EXPECT_EQ(at(7), 1.0) << "the picture's pixels are the page's";
  EXPECT_GT(at(2) - at(0), 4.0) << css << " has no text";

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  double brightest = 0;
  if (image != nullptr) {
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    const int x0 = std::max(0, static_cast<int>(std::floor(at(0))));
    const int y0 = std::max(0, static_cast<int>(std::floor(at(1))));
    const int x1 = std::min(gdk_pixbuf_get_width(image), static_cast<int>(std::ceil(at(2))));
    const int y1 = std::min(gdk_pixbuf_get_height(image), static_cast<int>(std::ceil(at(3))));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const guchar* px = pixels + y * stride + x * channels;
        brightest = std::max(brightest, luminance(px[0], px[1], px[2]));
      }
    }
  } else {
    ADD_FAILURE() << "unreadable picture " << picture;
  }
  g_object_unref(loader);
  return (luminance(at(4), at(5), at(6)) + 0.05) / (brightest + 0.05);
}

// The stand-in game stays running until the test lets it go.
class GameHold {
 public:
  explicit GameHold(fs::path fifo) : fifo_(std::move(fifo)) {}
  // Opens the writing end once the game waits on the other; false when no
  // game came within the limit.
  bool grab(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~GameHold() { release(); }

 private:
  fs::path fifo_;
  int fd_ = -1;
};

constexpr std::string_view kEmail = "player@example.com";
constexpr std::string_view kPassword = "hunter2";

class PageAtWork : public SharedLauncherSuite {
 protected:
  static void SetUpTestSuite() {
    // Put in place before the launcher starts, which inherits this
    // environment: the recording browser, and the stand-in game told how
    // to behave.
    tools_ = make_temp_dir("page-e2e");
    const fs::path bin = tools_ / "bin";
    fs::create_directories(bin);
    use_opener(fake_browser());
    const char* path = std::getenv("PATH");
    ScopedEnv& env = launcher_env_.emplace();
    env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    env.set("ZB_FAKE_BROWSER_LOG", browser_log().string());
    write_file(browser_plan(), "{}");
    env.set("ZB_FAKE_BROWSER_PLAN", browser_plan().string());
    env.set("ZB_TEST_GAME_REPORT", game_report().string());
    ::mkfifo(game_fifo().c_str(), 0600);
    env.set("ZB_TEST_GAME_HOLD", game_fifo().string());
    // By default the game ends as it does when the servers run a newer
    // build; a test may write another code into the exit file.
    env.set("ZB_TEST_GAME_EXIT", "75");
    env.set("ZB_TEST_GAME_EXIT_FILE", game_exit_file().string());
#ifdef ZB_TEST_GAME
    // The local test service publishes this program as the game's release.
    env.set("ZB_LOCAL_SERVICE_GAME", ZB_TEST_GAME);
#endif
    start_session("return !document.getElementById('game-view').hidden && "
                  "document.getElementById('primary').textContent !== 'Checking…';",
                  "the game view");
  }
  static void TearDownTestSuite() {
    end_session();
    std::error_code ec;
    fs::remove_all(tools_, ec);
  }
  void SetUp() override {
    SharedLauncherSuite::SetUp();
    if (HasFatalFailure()) return;
    page_.emplace(*session_);
  }
  void TearDown() override {
    if (HasFailure() && session_ != nullptr) {
      // The log first: after a crash of the launcher the screenshot fails.
      std::fprintf(stderr, "%s\n", session_->log().c_str());
      try {
        session_->screenshot(std::string("page_failed_") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "no screenshot: %s\n", e.what());
      }
    }
  }

  // The recording browser that follows a sign-in's redirects.
  static std::string fake_browser() {
    return "#!/bin/sh\nexec " + python_program() + " " + (source_dir() / "testing" / "fake_browser.py").string() +
           " \"$@\"\n";
  }
  // The xdg-open the launcher finds, replaced whole, so that no start sees
  // a part of it.
  static void use_opener(const std::string& script) {
    const fs::path opener = tools_ / "bin" / "xdg-open";
    write_file(opener.string() + ".new", script);
    fs::permissions(opener.string() + ".new", fs::perms::owner_all);
    fs::rename(opener.string() + ".new", opener);
  }

  static fs::path browser_log() { return tools_ / "browser.log"; }
  static fs::path browser_plan() { return tools_ / "browser-plan.json"; }
  static fs::path game_report() { return tools_ / "game.log"; }
  static fs::path game_fifo() { return tools_ / "game.hold"; }
  static fs::path game_exit_file() { return tools_ / "game.exit"; }
  static fs::path service_dir() { return session_->state_dir() / "service"; }

  // service.json of the account service, with `key` set and the rest kept.
  static void set_account_switch(std::string_view key, json::Value value) {
    const fs::path file = service_dir() / "account" / "service.json";
    json::Value switches = json::Value::object();
    if (auto old = json::parse(read_file(file)); old && old->is_object()) switches = std::move(*old);
    switches.set(std::string(key), std::move(value));
    replace_file(file, wd::compact(switches));
  }
  static void set_patch_faults(std::string_view json_object) {
    replace_file(service_dir() / "patch" / "faults.json", json_object);
  }

  // The addresses the recording browser was asked to open, in order.
  static std::vector<std::string> opened() {
    std::vector<std::string> urls;
    for (const auto& line : json_lines(browser_log())) {
      const json::Value* step = line.find("step");
      const json::Value* url = line.find("url");
      if (step != nullptr && *step == json::Value("open") && url != nullptr && url->is_string()) {
        urls.push_back(*url->as_string());
      }
    }
    return urls;
  }

  // Signs in through the form (the sign-in view must be reachable).
  void sign_in() {
    Page& p = *page_;
    if (!p.hidden("logout")) return;
    p.click("#sign-in");
    ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
    p.replace("#email", kEmail);
    p.replace("#password", kPassword);
    p.click("#login-button");
    ASSERT_TRUE(p.shows("account-email", kEmail));
    ASSERT_TRUE(p.wait("return !document.getElementById('game-view').hidden;"));
  }

  // The top bar's texts stand on the painting, whose bright gear moves with
  // the window's size: each is readable at sizes from the smallest up. A
  // text that the window's width hides is left out there.
  void expect_top_bar_readable(std::string_view state, const std::vector<std::string_view>& texts) {
    Page& p = *page_;
    for (const auto& [width, height] : {WindowSize{720, 480}, {720, 600}, {780, 600}, {960, 480}, {960, 600},
                                        {1100, 800}}) {
      p.resize(width, height);
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (p.eval("return String(document.querySelector(arguments[0]).getClientRects().length > 0);",
                   "[" + wd::quoted(texts[i]) + "]") != "true") {
          continue;
        }
        const double ratio = contrast_behind(*session_, p, texts[i],
                                             fmt::format("page_contrast_top_bar_{}_{}x{}_{}", state, width, height, i));
        EXPECT_GE(ratio, 4.5) << texts[i] << " " << state << " at " << width << "x" << height;
      }
    }
    p.resize(960, 600);
  }

  static inline fs::path tools_;
  std::optional<Page> page_;
};

TEST_F(PageAtWork, StartsSignedOutInTheGameView) {
  Page& p = *page_;
  EXPECT_FALSE(p.hidden("game-view"));
  EXPECT_TRUE(p.hidden("login-view"));
  EXPECT_FALSE(p.hidden("sign-in"));
  EXPECT_TRUE(p.hidden("logout"));
  EXPECT_TRUE(p.hidden("account-email"));
  EXPECT_TRUE(p.hidden("progress"));
  // Nothing is installed yet: the release is offered for install.
  EXPECT_EQ(p.text("primary"), "Install");
  EXPECT_FALSE(p.disabled("primary"));
  EXPECT_TRUE(p.disabled("verify"));
  EXPECT_TRUE(p.shows("status-line", "Version 1.0.0 is ready to install."));
  EXPECT_EQ(p.text("game-error"), "");
  EXPECT_EQ(p.text("launcher-version"), kLauncherVersion);
  // The devlog column fills from the site's feed.
  EXPECT_TRUE(p.wait("return document.querySelectorAll('#news-list li').length > 0;"));
  EXPECT_EQ(p.text("news-status"), "");
  p.screenshots("signed_out_game");

  p.click("#sign-in");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
  EXPECT_TRUE(p.hidden("game-view"));
  EXPECT_FALSE(p.hidden("login-form"));
  EXPECT_EQ(p.focused(), "email");
  // The whole view fits the window's default size, also once an error line
  // takes room in the plaque, whatever the back end says: the longest it
  // says are a transfer failure, with the service's address and curl's
  // reason, and a refusal in the service's own words.
  EXPECT_EQ(sign_in_overflow(p), "");
  p.screenshots("signed_out_sign_in");
  const std::string closed = std::to_string(closed_port());
  // The longest name a host may have, and one that needs no resolver.
  const std::string long_host = fmt::format("{0}.{0}.{0}.{1}.localhost", std::string(63, 'a'), std::string(49, 'b'));
  auto redirect_to = [](std::string_view url) {
    return wd::compact(json::Value::object(
        {{"/api/v1/auth/login",
          json::Value::object({{"status", 307},
                               {"headers", json::Value::array({json::Value::array({"Location", std::string(url)})})}})}}));
  };
  auto refusal = [](std::string message) {
    return json::Value::object(
        {{"auth/login", json::Value::object({{"status", 422}, {"code", "invalid"}, {"message", std::move(message)}})}});
  };
  std::string many_words;
  while (many_words.size() < 3000) many_words += "The service could not take this sign-in now. ";
  struct Failure {
    std::string_view name;
    std::string answers;       // answers.json of the account service
    json::Value refuse;        // its "refuse" switch
    std::string error_start;   // of what the page shows
  };
  const std::vector<Failure> failures{
      {"wrong_password", "{}", json::Value::object(), "The email or password is incorrect."},
      {"refused", redirect_to("https://127.0.0.1:" + closed + "/api/v1/auth/login"), json::Value::object(),
       "download failed: error sending request for url (" + *session_->service().find("api_url")->as_string() +
           "/auth/login): Failed to connect to 127.0.0.1 port " + closed},
      {"refused_long_host", redirect_to("https://" + long_host + ":" + closed + "/api/v1/auth/login"),
       json::Value::object(), "download failed: error sending request for url ("},
      {"refusal_many_words", "{}", refusal(many_words), many_words.substr(0, 40)},
      {"refusal_one_long_word", "{}", refusal(std::string(800, 'x')), std::string(800, 'x')},
  };
  p.replace("#email", kEmail);
  p.replace("#password", "wrong");
  for (const auto& f : failures) {
    replace_file(service_dir() / "account" / "answers.json", f.answers);
    set_account_switch("refuse", f.refuse);
    p.eval("document.getElementById('login-error').textContent = ''; return '';");
    p.click("#login-button");
    ASSERT_TRUE(p.wait("return document.getElementById('login-error').textContent.startsWith(arguments[0]);", 20s,
                       "[" + wd::quoted(f.error_start) + "]"))
        << f.name << ": " << p.text("login-error");
    EXPECT_EQ(sign_in_overflow(p), "") << f.name << ": " << p.text("login-error");
    session_->screenshot(fmt::format("page_sign_in_error_{}", f.name));
  }
  replace_file(service_dir() / "account" / "answers.json", "{}");
  set_account_switch("refuse", json::Value::object());
  // The way back stays within reach in the narrowest layout too.
  p.resize(760, 600);
  p.click("#login-back");
  EXPECT_TRUE(p.wait("return !document.getElementById('game-view').hidden;"));
  p.resize(960, 600);
}

TEST_F(PageAtWork, DevlogTextIsShownAsTextAndPostsOpenInTheBrowser) {
  Page& p = *page_;
  const std::string hostile_title = "<img src=x onerror=\"document.title='owned'\">Patch notes";
  const std::string hostile_tag = "<b>Patch</b>";
  const std::string feed = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Zembrithal Devlog</title><link>https://zembrithal.com/en/devlog</link>
<item><title><![CDATA[{}]]></title><link>https://zembrithal.com/en/devlog/hostile</link>
<pubDate>Tue, 14 Oct 2025 10:00:00 +0000</pubDate><category><![CDATA[{}]]></category>
<description>Plain words.</description></item>
<item><title>Second post</title><link>https://www.zembrithal.com/en/devlog/second?x=1#top</link>
<pubDate>Mon, 13 Oct 2025 09:00:00 +0000</pubDate><description>More words.</description></item>
</channel></rss>
)",
      hostile_title, hostile_tag);
  replace_file(service_dir() / "site" / "devlog.rss", feed);
  p.reload();
  ASSERT_TRUE(p.wait("return document.querySelectorAll('#news-list li').length === 2;"))
      << p.eval("return document.getElementById('news-list').outerHTML;");

  // Every piece of feed text is characters on the page, never markup.
  EXPECT_EQ(p.eval("return document.querySelector('#news-list .post-title').textContent;"), hostile_title);
  EXPECT_EQ(p.eval("return document.querySelector('#news-list .post-meta span').textContent;"), hostile_tag);
  EXPECT_EQ(p.eval("return String(document.querySelectorAll('#news-list img, #news-list b').length);"), "0");
  EXPECT_EQ(p.eval("return document.title;"), "Zembrithal");
  // A post without a tag starts its line with the date.
  EXPECT_EQ(p.eval("const tag = document.querySelector('#news-list li:nth-child(2) .post-meta span');"
                   "return JSON.stringify([tag.textContent, getComputedStyle(tag).display]);"),
            R"(["","none"])");
  EXPECT_EQ(p.eval("return document.querySelector('#news-list .post').title;"),
            "https://zembrithal.com/en/devlog/hostile");
  session_->screenshot("page_devlog_hostile_title");

  // A post, a top-bar link and the arrow inside "All posts" each reach the
  // browser with their address as the back end normalised it.
  const std::size_t before = opened().size();
  p.click("#news-list li:nth-child(2) .post");
  p.click(".topbar [data-link='community']");
  p.eval("document.querySelector('.chronicle .more span').click(); return '';");
  // Each browser is a process of its own, so they may log in any order.
  const std::multiset<std::string> expected = {
      "https://www.zembrithal.com/en/devlog/second?x=1#top",
      "https://zembrithal.com/en/community",
      "https://zembrithal.com/en/devlog",
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (opened().size() < before + expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::string> all = opened();
  ASSERT_GE(all.size(), before + expected.size());
  EXPECT_EQ(std::multiset<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected);
}

// Where no browser can be opened, a link says so in an error line the player
// sees: that of the game view, or of the sign-in view's panel on show, never
// one that the panel hides.
TEST_F(PageAtWork, ALinkNoBrowserCanOpenSaysSoWhereThePlayerIs) {
  Page& p = *page_;
  const std::string failed = "Could not open your browser: xdg-open exited with code 3";
  // The error lines on show that read the failure; the others are emptied
  // first. The opener fails at once, as xdg-open does on a machine without a
  // browser: the launcher takes a failure within two seconds of the start
  // for one.
  const struct Restore {
    ~Restore() { use_opener(fake_browser()); }
  } restore;
  const auto clear_errors = [&] {
    p.eval("for (const e of document.querySelectorAll('.error')) e.textContent = ''; return '';");
  };
  const auto shown_in = [&](std::string_view css) {
    clear_errors();
    use_opener("#!/bin/sh\nexit 3\n");
    p.eval(fmt::format("document.querySelector({}).click(); return '';", wd::quoted(css)));
    const bool seen = p.wait(
        "return [...document.querySelectorAll('.error')].some((e) => e.textContent === arguments[0] && "
        "e.getClientRects().length > 0);",
        20s, "[" + wd::quoted(failed) + "]");
    use_opener(fake_browser());
    return seen ? p.eval("return [...document.querySelectorAll('.error')].filter((e) => e.textContent !== '' && "
                         "e.getClientRects().length > 0).map((e) => e.id).join(' ');")
                : "nowhere: " + p.eval("return [...document.querySelectorAll('.error')].filter((e) => "
                                       "e.textContent !== '').map((e) => e.id).join(' ');");
  };

  EXPECT_EQ(shown_in("#news-list li:first-child .post"), "game-error");
  EXPECT_EQ(shown_in(".topbar [data-link='community']"), "game-error");
  if (!p.hidden("logout")) {
    p.click("#logout");
    ASSERT_TRUE(p.wait("return !document.getElementById('sign-in').hidden;"));
  }
  p.click("#sign-in");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
  EXPECT_EQ(shown_in("#login-form [data-link='forgotPassword']"), "login-error");
  EXPECT_EQ(shown_in(".welcome-intro [data-link='devlog']"), "login-error");

  // While the browser sign-in waits.
  replace_file(browser_plan(), R"({"stay_away":true})");
  const std::size_t before = opened().size();
  p.click("[data-provider='discord']");
  ASSERT_TRUE(p.wait("return !document.getElementById('oauth-wait').hidden;"));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (opened().size() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_GT(opened().size(), before) << "the sign-in's browser";
  EXPECT_EQ(shown_in(".welcome-intro [data-link='devlog']"), "oauth-error");
  EXPECT_EQ(shown_in(".welcome-intro [data-link='community']"), "oauth-error");
  session_->screenshot("page_link_failed_oauth_wait");
  p.click("#oauth-cancel");
  ASSERT_TRUE(p.shows("login-error", "Signing in was cancelled."));
  replace_file(browser_plan(), "{}");

  // On the sign-up form of an identity without an account.
  set_account_switch("oauth", json::Value::object({{"outcome", "signup"}, {"display_name", "Wanderer"}}));
  p.click("[data-provider='steam']");
  EXPECT_EQ(p.text("oauth-error"), "") << "a new wait starts without the old failure";
  ASSERT_TRUE(p.wait("return !document.getElementById('signup-form').hidden;", 30s)) << p.text("login-error");
  EXPECT_EQ(shown_in(".welcome-intro [data-link='community']"), "signup-error");
  EXPECT_EQ(shown_in(".welcome-intro [data-link='website']"), "signup-error");
  session_->screenshot("page_link_failed_signup");
  p.click("#signup-cancel");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-form').hidden;"));
  set_account_switch("oauth", json::Value::object());
  clear_errors();

  p.click("#login-back");
  ASSERT_TRUE(p.wait("return !document.getElementById('game-view').hidden;"));
  p.reload();
}

TEST_F(PageAtWork, LongDevlogTitlesAndTagsWrapInsideTheirPost) {
  Page& p = *page_;
  // Words longer than the column is wide: nothing to break at but letters.
  const std::string title(140, 'W');
  const std::string tag(70, 'T');
  replace_file(service_dir() / "site" / "devlog.rss",
               fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Zembrithal Devlog</title><link>https://zembrithal.com/en/devlog</link>
<item><title>{}</title><link>https://zembrithal.com/en/devlog/long</link>
<pubDate>Tue, 14 Oct 2025 10:00:00 +0000</pubDate><category>{}</category>
<description>Short.</description></item>
</channel></rss>
)",
                           title, tag));
  p.reload();
  ASSERT_TRUE(p.wait("return document.querySelectorAll('#news-list li').length === 1;"))
      << p.eval("return document.getElementById('news-list').outerHTML;");
  ASSERT_EQ(p.eval("return document.querySelector('#news-list .post-title').textContent;"), title);
  // The letters of each text stay within the post's padding box; the long
  // ones take several lines, the date one.
  const std::string boxes = p.eval(R"(
    const post = document.querySelector('#news-list .post');
    const style = getComputedStyle(post);
    const box = post.getBoundingClientRect();
    const left = box.left + parseFloat(style.borderLeftWidth);
    const right = box.right - parseFloat(style.borderRightWidth);
    return JSON.stringify(['.post-title', '.post-meta span', '.post-meta time'].map((css) => {
      const text = document.createRange();
      text.selectNodeContents(post.querySelector(css));
      const r = text.getBoundingClientRect();
      const lines = new Set([...text.getClientRects()].map((line) => Math.round(line.top))).size;
      return [css, r.left >= left - 0.5 && r.right <= right + 0.5, css === '.post-meta time' ? lines === 1 : lines > 1];
    }));
  )");
  EXPECT_EQ(boxes, R"([[".post-title",true,true],[".post-meta span",true,true],[".post-meta time",true,true]])");
  EXPECT_EQ(p.text("news-status"), "");
  p.screenshots("devlog_long_words");
}

TEST_F(PageAtWork, TopBarIsReadableAtEverySizeSignedOut) {
  ASSERT_TRUE(page_->wait("return !document.getElementById('sign-in').hidden;"));
  expect_top_bar_readable("signed_out", {".brand", ".topbar [data-link='devlog']", ".topbar [data-link='community']",
                                         ".topbar [data-link='website']", "#settings-button", "#sign-in"});
}

TEST_F(PageAtWork, UpdateBannerOffersANewerLauncher) {
  Page& p = *page_;
  EXPECT_TRUE(p.hidden("update-banner"));
  // A newer launcher whose package the site cuts off after its first bytes,
  // as a broken transfer does: offered, and the failed install is reported
  // in the banner, which offers it again.
  const int site_port = static_cast<int>(*session_->service().find("site_port")->as_i64());
  const std::string package_url =
      fmt::format("https://127.0.0.1:{}/launcher/packages/zembrithal-launcher-9.9.9", site_port);
  const fs::path package = service_dir() / "site" / "release" / "packages" / "zembrithal-launcher-9.9.9";
  fs::create_directories(package.parent_path());
  write_file(package, "");
  fs::resize_file(package, 56314648 + 65536);
  replace_file(service_dir() / "site" / "faults.json", R"({"cut_after_bytes":65536,"paths":["/launcher/packages/"]})");
  // What this case sets up goes when it ends, also when it fails.
  const struct CleanUp {
    fs::path package;
    ~CleanUp() {
      std::error_code ec;
      fs::remove(service_dir() / "site" / "release" / "latest.json", ec);
      fs::remove(service_dir() / "site" / "faults.json", ec);
      fs::remove(package, ec);
      set_account_switch("refuse", json::Value::object());
    }
  } clean_up{package};
  replace_file(service_dir() / "site" / "release" / "latest.json",
               R"({"version":"9.9.9","notes":"Faster.","pub_date":"2025-10-14T10:00:00Z","platforms":)"
               R"({"linux-x86_64":{"url":)" + wd::quoted(package_url) + R"(,"signature":"bm9uZQ=="}}})");
  p.reload();
  ASSERT_TRUE(p.shows("update-text", "Launcher 9.9.9 is available."));
  EXPECT_FALSE(p.hidden("update-banner"));
  EXPECT_TRUE(p.hidden("update-details"));

  // The banner has a place of its own at the top: nothing the player may be
  // about to click moves when it shows, in either view.
  const auto places = [&](std::string_view css_list) {
    return p.eval(R"(
      const banner = document.getElementById('update-banner');
      const at = () => arguments[0].map((css) => {
        const r = document.querySelector(css).getBoundingClientRect();
        return `${css} ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
      }).join('; ');
      const shown = at();
      banner.hidden = true;
      const hidden = at();
      banner.hidden = false;
      return shown === hidden ? 'same' : `with the banner: ${shown}\nwithout: ${hidden}`;
    )", "[" + std::string(css_list) + "]");
  };
  // One strip of its own height, its text on one line.
  const auto strip = [&] {
    return p.eval(R"(
      const banner = document.getElementById('update-banner').getBoundingClientRect();
      const text = document.createRange();
      text.selectNodeContents(document.getElementById('update-text'));
      const lines = new Set([...text.getClientRects()].map((line) => Math.round(line.top))).size;
      return `${Math.round(banner.height)} px, ${lines} line`;
    )");
  };
  // What of the sign-in view lies under the banner: what takes a click, and
  // the card.
  const auto under_the_banner = [&] {
    return p.eval(R"(
      const banner = document.getElementById('update-banner').getBoundingClientRect();
      const over = (r) => r.width > 0 && r.top < banner.bottom && r.bottom > banner.top &&
                          r.left < banner.right && r.right > banner.left;
      const out = [...document.querySelectorAll('#login-view button, #login-view input, #login-view a')]
          .filter((e) => over(e.getBoundingClientRect())).map((e) => e.id || e.textContent);
      const card = document.querySelector('.auth').getBoundingClientRect();
      if (over(card)) {
        out.push(`the card [${card.left} ${card.top} ${card.right}] under [${banner.right} ${banner.bottom}]`);
      }
      return out.join(', ');
    )");
  };
  const auto in_each_view = [&](std::string_view state) {
    for (const auto& [width, height] : {WindowSize{960, 600}, {780, 600}, {720, 600}, {720, 480}}) {
      SCOPED_TRACE(fmt::format("{} at {}x{}", state, width, height));
      p.resize(width, height);
      EXPECT_EQ(strip(), "48 px, 1 line");
      EXPECT_EQ(places(R"(["#sign-in", "#settings-button", "#primary", "#verify", "#status-line"])"), "same");
      p.click("#sign-in");
      ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
      EXPECT_EQ(strip(), "48 px, 1 line");
      EXPECT_EQ(places(R"(["#email", "#login-button", "[data-provider='steam']"])"), "same");
      EXPECT_EQ(under_the_banner(), "");
      session_->screenshot(fmt::format("page_update_banner_{}_sign_in_{}x{}", state, width, height));
      p.eval("document.getElementById('login-back').click(); return '';");
      ASSERT_TRUE(p.wait("return !document.getElementById('game-view').hidden;"));
    }
  };
  in_each_view("offered");

  p.resize(960, 600);
  p.click("#update-launcher");
  ASSERT_TRUE(
      p.wait("return document.getElementById('update-text').textContent.startsWith('Launcher update failed: ');"))
      << p.text("update-text");
  const std::string reason = p.text("update-text").substr(std::string_view("Launcher update failed: ").size());
  EXPECT_NE(reason.find(package_url), std::string::npos) << reason;
  EXPECT_TRUE(reason.ends_with("transfer closed with 56314648 bytes remaining to read")) << reason;
  EXPECT_FALSE(p.disabled("update-launcher"));
  in_each_view("failed");

  // The whole reason stands behind "Details", within the window.
  for (const auto& [width, height] : {WindowSize{960, 600}, {720, 480}}) {
    p.resize(width, height);
    p.click("#update-details summary");
    EXPECT_EQ(p.eval(R"(
      const r = document.getElementById('update-reason').getBoundingClientRect();
      return [r.width > 0, r.left >= 0, r.right <= innerWidth, r.bottom <= innerHeight].join(' ');
    )"),
              "true true true true")
        << width << "x" << height;
    EXPECT_EQ(p.text("update-reason"), reason);
    session_->screenshot(fmt::format("page_update_banner_details_{}x{}", width, height));
    p.click("#update-details summary");
  }
  p.resize(960, 600);

  // At the default size a sign-in error of two to five lines, which makes
  // the card taller, leaves it beside the banner, not under it.
  p.click("#sign-in");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
  p.replace("#email", kEmail);
  p.replace("#password", "wrong");
  for (int lines = 2; lines <= 5; ++lines) {
    SCOPED_TRACE(fmt::format("an error of {} lines", lines));
    // The shortest refusal of that many lines in the error line.
    const std::string refusal = p.eval(R"(
      const line = document.getElementById('login-error');
      const height = parseFloat(getComputedStyle(line).lineHeight);
      let text = '';
      while (Math.round(line.scrollHeight / height) < arguments[0] && text.length < 5000) {
        text += (text === '' ? '' : ' ') + 'The service could not take this sign-in now.';
        line.textContent = text;
      }
      line.textContent = '';
      return text;
    )", fmt::format("[{}]", lines));
    set_account_switch("refuse",
                       json::Value::object({{"auth/login", json::Value::object({{"status", 422},
                                                                               {"code", "invalid"},
                                                                               {"message", refusal}})}}));
    p.click("#login-button");
    ASSERT_TRUE(p.shows("login-error", refusal));
    EXPECT_EQ(p.eval("const line = document.getElementById('login-error');"
                     "return String(Math.round(line.scrollHeight / parseFloat(getComputedStyle(line).lineHeight)));"),
              std::to_string(lines));
    EXPECT_EQ(under_the_banner(), "");
    EXPECT_EQ(sign_in_overflow(p), "");
    session_->screenshot(fmt::format("page_update_banner_sign_in_error_{}_lines", lines));
  }
  p.click("#login-back");
  ASSERT_TRUE(p.wait("return !document.getElementById('game-view').hidden;"));
}

TEST_F(PageAtWork, SignsInWithEmailAndPassword) {
  Page& p = *page_;
  p.click("#sign-in");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
  // The form itself refuses a malformed address: no command is sent.
  p.replace("#email", "not-an-address");
  p.replace("#password", "x");
  p.click("#login-button");
  EXPECT_EQ(p.text("login-error"), "");
  EXPECT_TRUE(p.hidden("game-view"));

  p.replace("#email", kEmail);
  p.replace("#password", "wrong");
  p.click("#login-button");
  EXPECT_TRUE(p.shows("login-error", "The email or password is incorrect."));
  EXPECT_EQ(p.value("password"), "wrong");
  EXPECT_FALSE(p.disabled("login-button"));

  p.replace("#password", kPassword);
  p.click("#login-button");
  ASSERT_TRUE(p.shows("account-email", kEmail));
  EXPECT_FALSE(p.hidden("game-view"));
  EXPECT_EQ(p.value("password"), "");
  EXPECT_TRUE(p.wait("return !document.getElementById('logout').hidden;"));
  EXPECT_TRUE(p.hidden("sign-in"));

  // The texts over the bright parts of the painting stay readable at the
  // default and the narrowest width (the devlog column shows in the wide
  // form only), the tagline also where it crosses the gear's emblem, and
  // the devlog's error line, which stands alone in the column (a page that
  // has shown posts never asks again).
  struct Readable {
    int width;
    std::string_view css;
    std::string_view name;
    bool devlog_failed = false;
  };
  const Readable texts[] = {
      {960, "#account-email", "account-email"},
      {960, "#chronicle-title", "chronicle-title"},
      {720, "#account-email", "account-email"},
      {720, ".hero .eyebrow", "tagline"},
      {780, ".hero .eyebrow", "tagline"},
      {960, "#news-status", "devlog-error", true},
  };
  const fs::path site_faults = service_dir() / "site" / "faults.json";
  for (const auto& t : texts) {
    if (t.devlog_failed && !fs::exists(site_faults)) {
      replace_file(site_faults, R"({"paths":["/en/devlog.rss"],"status":500})");
      p.reload();
      ASSERT_TRUE(p.shows("news-status", "The devlog could not be loaded right now."));
    }
    p.resize(t.width, 600);
    if (!t.devlog_failed) {
      ASSERT_TRUE(p.wait("return document.querySelectorAll('#news-list li').length > 0;"));
    }
    const double ratio = contrast_behind(*session_, p, t.css, fmt::format("page_contrast_{}_{}", t.width, t.name));
    EXPECT_GE(ratio, 4.5) << t.css << " at " << t.width << " px";
  }
  p.resize(960, 600);
  fs::remove(site_faults);
  p.reload();
  ASSERT_TRUE(p.wait("return document.querySelectorAll('#news-list li').length > 0;"));
  expect_top_bar_readable("signed_in", {"#account-email", "#settings-button", "#logout"});

  // Signing out keeps the game view.
  p.click("#logout");
  ASSERT_TRUE(p.wait("return !document.getElementById('sign-in').hidden;"));
  EXPECT_TRUE(p.hidden("account-email"));
  EXPECT_FALSE(p.hidden("game-view"));
}

TEST_F(PageAtWork, SignsInAndSignsUpThroughTheBrowser) {
  Page& p = *page_;
  // Signed in by the browser: the account the service maps the identity to.
  set_account_switch("oauth", json::Value::object({{"outcome", "code"}, {"account", "1"}}));
  p.click("#sign-in");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
  p.click("[data-provider='discord']");
  ASSERT_TRUE(p.shows("account-email", kEmail, 30s)) << p.text("login-error");
  EXPECT_FALSE(p.hidden("login-form"));
  EXPECT_FALSE(p.hidden("game-view"));
  p.click("#logout");
  ASSERT_TRUE(p.wait("return !document.getElementById('sign-in').hidden;"));

  // A browser that never comes back: the wait panel names the provider,
  // and Cancel ends the attempt.
  replace_file(browser_plan(), R"({"stay_away":true})");
  const std::size_t before = opened().size();
  p.click("#sign-in");
  ASSERT_TRUE(p.wait("return !document.getElementById('login-view').hidden;"));
  p.click("[data-provider='steam']");
  EXPECT_FALSE(p.hidden("oauth-wait"));
  EXPECT_TRUE(p.hidden("login-form"));
  EXPECT_EQ(p.text("oauth-provider"), "Steam");
  EXPECT_EQ(p.focused(), "oauth-cancel");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (opened().size() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_GT(opened().size(), before);
  p.click("#oauth-cancel");
  EXPECT_TRUE(p.shows("login-error", "Signing in was cancelled."));
  EXPECT_FALSE(p.hidden("login-form"));
  EXPECT_TRUE(p.hidden("oauth-wait"));
  replace_file(browser_plan(), "{}");

  // An identity without an account: the sign-up panel, a refusal reworded
  // with the provider, then the new account.
  set_account_switch("oauth", json::Value::object({{"outcome", "signup"},
                                                   {"display_name", "Wanderer"},
                                                   {"suggested_email", "wanderer@example.com"}}));
  p.click("[data-provider='steam']");
  ASSERT_TRUE(p.wait("return !document.getElementById('signup-form').hidden;", 30s)) << p.text("login-error");
  EXPECT_EQ(p.text("signup-intro"),
            "No Zembrithal account uses this Steam (Wanderer) yet. Choose an email and a password for your new "
            "account; after that you can sign in with either of them or with Steam.");
  EXPECT_EQ(p.value("signup-email"), "wanderer@example.com");
  EXPECT_EQ(p.focused(), "signup-password");

  // Mismatched passwords never reach the back end.
  p.type("#signup-password", "correct horse");
  p.type("#signup-confirm", "correct hose");
  p.click("#signup-button");
  EXPECT_EQ(p.text("signup-error"), "The passwords don't match.");
  EXPECT_EQ(p.focused(), "signup-confirm");

  // An address that already has an account.
  p.replace("#signup-email", kEmail);
  p.replace("#signup-confirm", "correct horse");
  p.click("#signup-button");
  EXPECT_TRUE(p.shows("signup-error",
                      "This email already has a Zembrithal account. Sign in with it, then connect Steam in your "
                      "profile on zembrithal.com."));
  EXPECT_FALSE(p.hidden("signup-taken"));
  EXPECT_FALSE(p.disabled("signup-button"));
  EXPECT_EQ(sign_in_overflow(p), "");
  session_->screenshot("page_signup_error");

  p.replace("#signup-email", "wanderer@example.com");
  p.replace("#signup-password", "correct horse");
  p.replace("#signup-confirm", "correct horse");
  p.click("#signup-button");
  ASSERT_TRUE(p.shows("account-email", "wanderer@example.com")) << p.text("signup-error");
  EXPECT_EQ(p.value("email"), "wanderer@example.com");
  EXPECT_FALSE(p.hidden("login-form"));
  EXPECT_TRUE(p.hidden("signup-form"));
  p.click("#logout");
  ASSERT_TRUE(p.wait("return !document.getElementById('sign-in').hidden;"));
}

// Records each new label of the progress sentence ("Downloading" of
// "Downloading: 1.0 MB of 3.0 MB") as the page writes it.
constexpr std::string_view kRecordPhases = R"(
  window.__phases = [];
  const text = document.getElementById('progress-text');
  new MutationObserver(() => {
    const label = text.textContent.split(/[:…]/)[0];
    if (window.__phases[window.__phases.length - 1] !== label) window.__phases.push(label);
  }).observe(text, {childList: true, characterData: true, subtree: true});
  return '';
)";

class GameAtWork : public PageAtWork {
 protected:
  void SetUp() override {
    PageAtWork::SetUp();
    if (session_ != nullptr && session_->service().find("patch_port") == nullptr) {
      GTEST_SKIP() << "the local test service offers no release of the stand-in game";
    }
  }
  static fs::path install_dir() { return session_->launcher_home() / "Games" / "Zembrithal"; }
  static fs::path game_src() { return service_dir() / "game" / "src"; }
  static std::string launch_path() {
    return "Zembrithal/Binaries/Win64/Zembrithal-Win64-Shipping.exe";
  }

  // A newer release of the stand-in game, offered as the current one.
  static void publish_newer(std::string_view version) {
    write_file(game_src() / "README.txt", fmt::format("The stand-in game, version {}.\n", version));
    write_file(game_src() / "Zembrithal" / "Content" / "notes.txt", fmt::format("New in {}.\n", version));
    const std::string command = fmt::format(
        "'{}' '{}' publish --src '{}' --out '{}' --version {} --launch '{}' --secret-key '{}' >/dev/null",
        python_program(), (source_dir() / "testing" / "publish_release.py").string(), game_src().string(),
        (service_dir() / "game" / "release").string(), version, launch_path(),
        (source_dir() / "testing" / "keys" / "manifest" / "release.key").string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const json::Value* port = session_->service().find("patch_port");
    ASSERT_NE(port, nullptr);
    const std::string url =
        fmt::format("https://127.0.0.1:{}/live/{}/manifest.json", port->as_u64().value_or(0), version);
    set_account_switch("releases",
                       json::Value::object({{"live", json::Value::object({{"channel", "live"},
                                                                          {"version", std::string(version)},
                                                                          {"manifest_url", url},
                                                                          {"published_at", "2025-10-14T10:00:00Z"}})}}));
  }
};

TEST_F(GameAtWork, InstallsWithProgressAfterACancelledDownload) {
  Page& p = *page_;
  sign_in();
  ASSERT_TRUE(p.shows("primary", "Install"));
  ASSERT_TRUE(p.shows("status-line", "Version 1.0.0 is ready to install."));

  // The install dialog offers the stored folder and refuses folders the
  // back end cannot use, staying open with the reason.
  p.click("#primary");
  ASSERT_TRUE(p.wait("return document.getElementById('install-dialog').open;"));
  EXPECT_FALSE(p.value("install-target").empty());
  struct Refused {
    std::string folder;
    std::string message_start;
  };
  const Refused refused[] = {
      {"Games", "The install folder must be a full path."},
      {"/proc/zembrithal-game", "Can't install to /proc/zembrithal-game: "},
  };
  for (const auto& r : refused) {
    p.replace("#install-target", r.folder);
    p.click("#install-form button[type='submit']");
    EXPECT_TRUE(p.wait("return document.getElementById('install-error').textContent.startsWith(arguments[0]);", 20s,
                       "[" + wd::quoted(r.message_start) + "]"))
        << r.folder << ": " << p.text("install-error");
    EXPECT_TRUE(p.open("install-dialog")) << r.folder;
  }
  EXPECT_EQ(p.text("primary"), "Install");

  // Chunks are held back until the test lets them go, so the download can be
  // watched and cancelled.
  set_patch_faults(R"({"hold_after_bytes":0,"paths":["/live/chunks/"]})");
  p.replace("#install-target", install_dir().string());
  p.click("#install-form button[type='submit']");
  ASSERT_TRUE(p.wait("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');"))
      << p.text("progress-text") << " / " << p.text("game-error");
  EXPECT_FALSE(p.open("install-dialog"));
  EXPECT_EQ(p.text("primary"), "Updating…");
  EXPECT_TRUE(p.disabled("primary"));
  EXPECT_TRUE(p.hidden("verify"));
  EXPECT_FALSE(p.hidden("cancel"));
  EXPECT_FALSE(p.hidden("progress"));
  EXPECT_TRUE(p.disabled("settings-browse"));
  p.click("#cancel");
  EXPECT_TRUE(p.shows("game-error", "Cancelled. Downloaded data is kept."));
  EXPECT_TRUE(p.shows("primary", "Install"));
  EXPECT_TRUE(p.hidden("progress"));
  EXPECT_TRUE(p.shows("status-line", "Version 1.0.0 is ready to install."));

  // Again, to the end: the dialog now holds the chosen folder.
  p.eval(kRecordPhases);
  p.click("#primary");
  ASSERT_TRUE(p.wait("return document.getElementById('install-dialog').open;"));
  EXPECT_EQ(p.value("install-target"), install_dir().string());
  p.click("#install-form button[type='submit']");
  // The sentence of the cancelled run stays until this run reports.
  ASSERT_TRUE(p.wait("return window.__phases.includes('Starting');"));
  ASSERT_TRUE(p.wait("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');"))
      << p.text("progress-text") << " / " << p.text("game-error");
  EXPECT_EQ(p.text("game-error"), "");
  p.screenshots("game_downloading");
  set_patch_faults("{}");
  ASSERT_TRUE(p.shows("primary", "Play", 120s)) << p.text("game-error");
  EXPECT_EQ(p.eval("return JSON.stringify(window.__phases);"),
            R"(["Starting","Checking files","Downloading","Installing","Finishing"])");
  EXPECT_EQ(p.text("status-line"), "Version 1.0.0 is up to date.");
  EXPECT_TRUE(p.wait("return / files updated: .* downloaded, .* reused\\.$/.test("
                     "document.getElementById('result-line').textContent);"))
      << p.text("result-line");
  EXPECT_TRUE(p.hidden("progress"));
  EXPECT_FALSE(p.disabled("verify"));
  EXPECT_TRUE(fs::is_regular_file(install_dir() / launch_path()));
  p.screenshots("game_ready");
}

TEST_F(GameAtWork, PlayRunsTheGameAndAnOrdinaryExitReturnsToPlay) {
  Page& p = *page_;
  ASSERT_TRUE(p.shows("primary", "Play")) << "needs the install of the case before";
  write_file(game_exit_file(), "0");
  GameHold hold(game_fifo());
  const std::size_t runs_before = json_lines(game_report()).size();
  p.click("#primary");
  ASSERT_TRUE(hold.grab()) << p.text("game-error");
  EXPECT_TRUE(p.shows("primary", "Running"));
  EXPECT_EQ(json_lines(game_report()).size(), runs_before + 1);
  hold.release();
  EXPECT_TRUE(p.shows("primary", "Play"));
  EXPECT_FALSE(p.disabled("primary"));
  EXPECT_FALSE(p.disabled("verify"));
  EXPECT_EQ(p.text("result-line"), "") << "an ordinary exit says nothing";
  EXPECT_EQ(p.text("game-error"), "");
  fs::remove(game_exit_file());
}

TEST_F(GameAtWork, PlayRunsTheGameAndItsForcedUpdateExitUpdatesByItself) {
  Page& p = *page_;
  ASSERT_TRUE(p.shows("primary", "Play")) << "needs the install of the case before";
  GameHold hold(game_fifo());
  const std::size_t runs_before = json_lines(game_report()).size();
  p.click("#primary");
  ASSERT_TRUE(hold.grab()) << p.text("game-error");
  EXPECT_TRUE(p.shows("primary", "Running"));
  EXPECT_TRUE(p.disabled("primary"));
  EXPECT_TRUE(p.disabled("verify"));
  EXPECT_TRUE(p.disabled("uninstall-game"));
  EXPECT_TRUE(p.disabled("uninstall-launcher"));
  const auto runs = json_lines(game_report());
  ASSERT_EQ(runs.size(), runs_before + 1);
  const json::Value& run = runs.back();
  ASSERT_NE(run.find("args"), nullptr);
  const auto* args = run.find("args")->as_array();
  ASSERT_TRUE(args != nullptr && args->size() == 1);
  EXPECT_TRUE((*args)[0].as_string() != nullptr && (*args)[0].as_string()->starts_with("-LaunchToken="));
  EXPECT_EQ(run.find("cwd") != nullptr && run.find("cwd")->is_string() ? *run.find("cwd")->as_string() : "",
            install_dir().string());

  // The game ends with the code of a newer build on the servers, which is
  // not published yet: the page says so and keeps checking.
  hold.release();
  EXPECT_TRUE(p.shows("result-line", "A new version is on its way. It downloads as soon as it is published."));
  EXPECT_TRUE(p.shows("primary", "Play"));
  EXPECT_FALSE(p.disabled("verify"));

  // Once it is published, the next check finds it and updates.
  p.eval(R"(
    window.__results = [];
    const line = document.getElementById('result-line');
    new MutationObserver(() => window.__results.push(line.textContent))
        .observe(line, {childList: true, characterData: true, subtree: true});
    return '';
  )");
  publish_newer("1.1.0");
  ASSERT_TRUE(p.wait("return document.getElementById('status-line').textContent === 'Version 1.1.0 is up to date.';",
                     60s))
      << p.text("result-line") << " / " << p.text("status-line");
  EXPECT_TRUE(p.shows("primary", "Play"));
  EXPECT_TRUE(p.wait("return window.__results.includes('A new version is out. Updating…');"))
      << p.eval("return JSON.stringify(window.__results);");
  EXPECT_EQ(p.text("status-line"), "Version 1.1.0 is up to date.");
  EXPECT_TRUE(p.wait("return / files updated: .* downloaded, .* reused\\.$/.test("
                     "document.getElementById('result-line').textContent);"))
      << p.text("result-line");
  EXPECT_EQ(read_file(install_dir() / "README.txt"), "The stand-in game, version 1.1.0.\n");
}

TEST_F(GameAtWork, VerifyRepairsACorruptedFile) {
  Page& p = *page_;
  ASSERT_TRUE(p.shows("primary", "Play")) << "needs the install of the cases before";
  const fs::path pak = install_dir() / "Zembrithal" / "Content" / "Paks" / "base.pak";
  const std::string good = read_file(pak);
  ASSERT_GT(good.size(), 4096u);
  std::string bad = good;
  for (std::size_t i = 1000; i < 1100; ++i) bad[i] = static_cast<char>(~bad[i]);
  write_file(pak, bad);

  p.eval(kRecordPhases);
  p.click("#verify");
  ASSERT_TRUE(p.wait("return document.getElementById('result-line').textContent.startsWith('1 of ');", 60s))
      << p.text("result-line") << " / " << p.text("game-error");
  EXPECT_TRUE(p.wait("return / files updated: .* downloaded, .* reused\\.$/.test("
                     "document.getElementById('result-line').textContent);"))
      << p.text("result-line");
  EXPECT_TRUE(p.shows("primary", "Play"));
  EXPECT_EQ(read_file(pak), good);

  // Damages the file again and starts a repair whose chunks are held back
  // until the test lets them go, so that it is caught while it downloads.
  const auto start_slow_repair = [&] {
    write_file(pak, bad);
    set_patch_faults(R"({"hold_after_bytes":0,"paths":["/live/chunks/"]})");
    p.click("#verify");
    return p.wait("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');", 30s);
  };

  // A page loaded again while a repair runs shows the run, which it did not
  // start, and notices its end.
  ASSERT_TRUE(start_slow_repair()) << p.text("progress-text") << " / " << p.text("game-error");
  p.reload();
  ASSERT_TRUE(p.wait("return !document.getElementById('game-view').hidden && "
                     "document.getElementById('status-line').textContent !== 'Checking for updates…';"));
  EXPECT_EQ(p.text("primary"), "Updating…");
  EXPECT_FALSE(p.hidden("progress"));
  EXPECT_FALSE(p.hidden("cancel"));
  set_patch_faults("{}");
  EXPECT_TRUE(p.shows("primary", "Play", 60s)) << p.text("game-error");
  EXPECT_TRUE(p.hidden("progress"));
  EXPECT_EQ(read_file(pak), good);
  // It tells how the run ended, as the page that started it would have.
  EXPECT_TRUE(p.wait("return /^1 of \\d+ files updated: .* downloaded, .* reused\\.$/.test("
                     "document.getElementById('result-line').textContent);"))
      << p.text("result-line") << " / " << p.text("game-error");

  // The same for a run cancelled from the page loaded again.
  ASSERT_TRUE(start_slow_repair()) << p.text("progress-text") << " / " << p.text("game-error");
  p.reload();
  ASSERT_TRUE(p.wait("return !document.getElementById('game-view').hidden && "
                     "document.getElementById('primary').textContent === 'Updating…';"));
  p.click("#cancel");
  EXPECT_TRUE(p.shows("game-error", "Cancelled. Downloaded data is kept.", 30s));
  EXPECT_TRUE(p.shows("primary", "Play"));
  set_patch_faults("{}");
  p.click("#verify");
  ASSERT_TRUE(p.wait("return document.getElementById('result-line').textContent.startsWith('1 of ');", 60s))
      << p.text("result-line") << " / " << p.text("game-error");
  EXPECT_EQ(read_file(pak), good);

  // Nothing left to repair.
  p.click("#verify");
  EXPECT_TRUE(p.wait("return /^All \\d+ files are correct\\.$/.test("
                     "document.getElementById('result-line').textContent);",
                     60s))
      << p.text("result-line") << " / " << p.text("game-error");
}

TEST_F(GameAtWork, LauncherUpdateRefusedDuringARunIsOfferedAgainOnceTheRunEnds) {
  Page& p = *page_;
  ASSERT_TRUE(p.shows("primary", "Play")) << "needs the install of the cases before";
  // A newer launcher whose package cannot be had, so that no click installs it.
  replace_file(service_dir() / "site" / "release" / "latest.json",
               R"({"version":"9.9.9","notes":null,"pub_date":"2025-10-14T10:00:00Z","platforms":)"
               R"({"linux-x86_64":{"url":"https://127.0.0.1:1/launcher/packages/none","signature":"bm9uZQ=="}}})");
  p.reload();
  ASSERT_TRUE(p.shows("update-text", "Launcher 9.9.9 is available."));

  // A repair whose download is held back holds the update slot.
  const fs::path pak = install_dir() / "Zembrithal" / "Content" / "Paks" / "base.pak";
  const std::string good = read_file(pak);
  std::string bad = good;
  for (std::size_t i = 1000; i < 1100 && i < bad.size(); ++i) bad[i] = static_cast<char>(~bad[i]);
  write_file(pak, bad);
  set_patch_faults(R"({"hold_after_bytes":0,"paths":["/live/chunks/"]})");
  p.click("#verify");
  ASSERT_TRUE(p.wait("return document.getElementById('progress-text').textContent.startsWith('Downloading: ');", 30s))
      << p.text("progress-text") << " / " << p.text("game-error");
  p.click("#update-launcher");
  EXPECT_TRUE(p.shows("update-text", "Launcher update failed: Wait for the update to finish."));

  // Once the run has ended, the banner offers the update again.
  set_patch_faults("{}");
  EXPECT_TRUE(p.shows("primary", "Play", 60s)) << p.text("game-error");
  EXPECT_TRUE(p.shows("update-text", "Launcher 9.9.9 is available."));
  EXPECT_FALSE(p.disabled("update-launcher"));
  EXPECT_EQ(read_file(pak), good);
  fs::remove(service_dir() / "site" / "release" / "latest.json");
}

TEST_F(GameAtWork, SettingsAndUninstallDialogs) {
  Page& p = *page_;
  ASSERT_TRUE(p.shows("primary", "Play")) << "needs the install of the cases before";
  p.click("#settings-button");
  ASSERT_TRUE(p.wait("return document.getElementById('settings').open;"));
  EXPECT_EQ(p.value("install-dir"), install_dir().string());
  EXPECT_EQ(p.value("channel"), "live");
  EXPECT_EQ(p.text("launcher-version"), kLauncherVersion);

  // Channel names outside the rule are refused by the form itself: the
  // dialog stays, with no answer from the back end.
  for (const std::string_view channel : {"Beta", "-beta", "beta 2", "a23456789012345678901234567890123"}) {
    p.replace("#channel", channel);
    p.click("#settings-form button[type='submit']");
    EXPECT_TRUE(p.open("settings")) << channel;
    EXPECT_EQ(p.text("settings-error"), "") << channel;
  }
  // A folder the back end refuses shows its reason in the dialog.
  p.replace("#channel", "beta-2");
  p.replace("#install-dir", "Games");
  p.click("#settings-form button[type='submit']");
  EXPECT_TRUE(p.shows("settings-error", "The install folder must be a full path."));
  EXPECT_TRUE(p.open("settings"));
  // Closing drops the edits.
  p.click("#settings-close");
  EXPECT_FALSE(p.open("settings"));
  p.click("#settings-button");
  EXPECT_EQ(p.value("install-dir"), install_dir().string());
  EXPECT_EQ(p.value("channel"), "live");
  EXPECT_EQ(p.text("settings-error"), "");

  // This copy has no uninstaller beside it.
  p.click("#uninstall-launcher");
  EXPECT_TRUE(p.shows("settings-error",
                      "This copy of the launcher wasn't set up by its installer, so there is no uninstaller to run."));
  EXPECT_TRUE(p.open("settings"));

  // Uninstalling the game: the folders to clear, and "Keep the game" first.
  p.click("#uninstall-game");
  ASSERT_TRUE(p.wait("return document.getElementById('uninstall-dialog').open;"));
  EXPECT_FALSE(p.open("settings"));
  EXPECT_EQ(p.eval("return JSON.stringify([...document.querySelectorAll('#uninstall-folders li')]"
                   ".map((li) => li.textContent));"),
            wd::compact(json::Value::array({install_dir().string()})));
  EXPECT_EQ(p.focused(), "uninstall-cancel");
  p.click("#uninstall-cancel");
  EXPECT_FALSE(p.open("uninstall-dialog"));
  EXPECT_TRUE(fs::exists(install_dir() / launch_path()));

  p.click("#settings-button");
  p.click("#uninstall-game");
  ASSERT_TRUE(p.wait("return document.getElementById('uninstall-dialog').open;"));
  p.click("#uninstall-confirm");
  ASSERT_TRUE(p.wait("return document.getElementById('result-line').textContent.startsWith('The game was uninstalled (');",
                     60s))
      << p.text("result-line") << " / " << p.text("uninstall-error");
  EXPECT_FALSE(p.open("uninstall-dialog"));
  EXPECT_TRUE(p.shows("primary", "Install"));
  EXPECT_TRUE(p.shows("status-line", "Version 1.1.0 is ready to install."));
  EXPECT_FALSE(fs::exists(install_dir() / launch_path()));
}

}  // namespace
}  // namespace zb::testing
