// The window shell in a real web view: a small program around run_shell
// (shell_test_app.cpp) under Xvfb, driven by WebKitWebDriver, its window
// read back from the X server. Also the pure serving rules.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

// After gtest: Xlib's macros would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

#include "tests/support/policy_hash.hpp"
#include "platform/shell_content.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"

namespace zb::platform {
namespace {

namespace fs = std::filesystem;
namespace wd = testing::webdriver;
namespace json = common::json;
using namespace std::chrono_literals;

constexpr std::string_view kApp = ZB_SHELL_TEST_APP;
constexpr std::string_view kTitle = "Shell Test Window";
constexpr std::string_view kHashedScript = "window.hashedInlineRan = true;";

// ---- the serving rules ----

TEST(ShellContent, TypeFromTheFileName) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/sigil.svg", "image/svg+xml"},
      {"/art/verrun.jpg", "image/jpeg"},
      {"/art/VERRUN.JPG", "image/jpeg"},
      {"/fonts/eb-garamond.woff2", "font/woff2"},
      {"/fonts/OFL-EBGaramond.txt", "text/plain"},
      {"/data.json", "application/json"},
      // The last extension counts, and a dot in a folder name is no extension.
      {"/archive.html.gz", "application/octet-stream"},
      {"/v1.2/README", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(ShellContent, HashesGoIntoTheScriptDirective) {
  const std::vector<std::string> two{"'sha256-A='", "'sha256-B='"};
  struct Case {
    std::string_view policy;
    std::vector<std::string> hashes;
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {"default-src 'self'; script-src 'self'; style-src 'self'", two,
       "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='; style-src 'self'"},
      {"default-src 'self'; script-src 'self'", two, "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='"},
      {"default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
      // Not the look-alike directive, and only the first of a name counts.
      {"script-src-elem 'none'; SCRIPT-SRC 'self'  ; script-src x", {"'sha256-A='"},
       "script-src-elem 'none'; SCRIPT-SRC 'self' 'sha256-A='  ; script-src x"},
      // Without script-src the hashes must not take default-src's sources away.
      {"default-src 'self' data:; img-src 'self';", {"'sha256-A='"},
       "default-src 'self' data:; img-src 'self'; script-src 'self' data: 'sha256-A='"},
      {"default-src 'none'", {"'sha256-A='"}, "default-src 'none'; script-src 'sha256-A='"},
      // Nothing restricts scripts here; a new directive would.
      {"img-src 'self'", {"'sha256-A='"}, "img-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_policy(c.policy, c.hashes), c.expected) << c.policy;
}

// ---- the window and the page ----

struct XWindow {
  std::string name;
  std::string role;
  std::string class_name;  // WM_CLASS, as a desktop entry's StartupWMClass matches it
  int x = 0, y = 0, width = 0, height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool max_size = false;
  std::vector<unsigned long> icon;  // _NET_WM_ICON: width, height, ARGB pixels, ...
};

// The mapped top-level window of that title, as the X server holds it.
std::optional<XWindow> find_x_window(const std::string& display_name, std::string_view title) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<XWindow> found;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(d, root, &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !found; ++i) {
    const Window w = children[i];
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (!XFetchName(d, w, &name) || name == nullptr) continue;
    XWindow info;
    info.name = name;
    XFree(name);
    if (info.name != title) continue;
    info.x = attributes.x;
    info.y = attributes.y;
    info.width = attributes.width;
    info.height = attributes.height;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d, w, &hints, &supplied)) {
      if (hints.flags & PMinSize) info.min_size = std::pair{hints.min_width, hints.min_height};
      info.max_size = (hints.flags & PMaxSize) != 0;
    }
    XTextProperty role{};
    if (XGetTextProperty(d, w, &role, XInternAtom(d, "WM_WINDOW_ROLE", False)) && role.value != nullptr) {
      info.role = reinterpret_cast<const char*>(role.value);
      XFree(role.value);
    }
    XClassHint class_hint{};
    if (XGetClassHint(d, w, &class_hint)) {
      if (class_hint.res_class != nullptr) info.class_name = class_hint.res_class;
      XFree(class_hint.res_name);
      XFree(class_hint.res_class);
    }
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, LONG_MAX / 4, False, XA_CARDINAL, &type,
                           &format, &items, &left, &data) == Success &&
        data != nullptr) {
      // Format 32 comes as longs, sign-extended from 32 bits.
      const auto* values = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < items; ++i) info.icon.push_back(static_cast<unsigned long>(values[i]) & 0xffffffffUL);
      XFree(data);
    }
    found = std::move(info);
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(d);
  return found;
}

// Waits until `script` (a function body) returns true in the page.
void wait_in_page(wd::Driver& driver, std::string_view script, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = wd::Clock::now() + timeout;
  std::string last;
  for (;;) {
    try {
      const json::Value v = driver.execute(script);
      if (v == json::Value(true)) return;
      last = wd::compact(v);
    } catch (const std::exception& e) {
      // A page in the middle of loading cannot run scripts yet.
      last = e.what();
    }
    if (wd::Clock::now() >= deadline) FAIL() << "page never got to: " << script << "\nlast answer: " << last;
    std::this_thread::sleep_for(50ms);
  }
}

// The pop-up windows (menus, which are override-redirect windows) that the
// X server maps from now on, with where they appear on the screen.
class PopupWatch {
 public:
  struct Popup {
    Window window = 0;
    int x = 0, y = 0;
  };
  explicit PopupWatch(const std::string& display_name) : d_(XOpenDisplay(display_name.c_str())) {
    if (d_ == nullptr) return;
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  PopupWatch(const PopupWatch&) = delete;
  PopupWatch& operator=(const PopupWatch&) = delete;
  ~PopupWatch() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  // True once `count` pop-ups have been mapped, within `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = wd::Clock::now() + limit;
    for (;;) {
      read_events();
      if (mapped_.size() >= count) return true;
      if (wd::Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // True once none of them is mapped any more, within `limit`.
  bool wait_all_gone(std::chrono::milliseconds limit) {
    const auto deadline = wd::Clock::now() + limit;
    for (;;) {
      read_events();
      if (open_ == 0) return true;
      if (wd::Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::vector<Popup>& mapped() {
    read_events();
    return mapped_;
  }
 private:
  void read_events() {
    if (d_ == nullptr) return;
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == MapNotify && event.xmap.override_redirect) {
        Popup popup{event.xmap.window};
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d_, popup.window, &attributes)) continue;
        // GTK's own helper windows (for grabs) lie off the screen.
        if (attributes.x + attributes.width <= 0 || attributes.y + attributes.height <= 0) continue;
        popup.x = attributes.x;
        popup.y = attributes.y;
        mapped_.push_back(popup);
        ++open_;
      } else if (event.type == UnmapNotify && open_ > 0) {
        for (const auto& p : mapped_) {
          if (p.window == event.xunmap.window) --open_;
        }
      }
    }
  }

  Display* d_;
  std::vector<Popup> mapped_;
  int open_ = 0;
};

constexpr std::string_view kPageReady =
    "return location.href === 'zb://localhost/index.html' && document.readyState === 'complete' && "
    "document.getElementById('status').textContent === 'ready';";

class ShellPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::OwnedFolder(testing::make_temp_dir("shell-home"));
    display_ = new wd::VirtualDisplay(wd::VirtualDisplay::start());
    const auto env = wd::environment_with(wd::display_environment(display_->name(), home_->path()));
    driver_ = new wd::Driver(wd::Driver::start(env, home_->path() / "driver.log"));
    driver_->new_session(std::string(kApp), {"--automation"});
    wait_in_page(*driver_, kPageReady);
  }
  static void TearDownTestSuite() {
    delete driver_;
    delete display_;
    delete home_;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "driver and program output so far:\n%s\n",
                   testing::read_file(home_->path() / "driver.log").c_str());
    }
  }

  // Back to the start page, whatever a test did.
  static void reload_start_page() {
    driver_->call("POST", "/url", R"({"url":"zb://localhost/index.html"})");
    wait_in_page(*driver_, kPageReady);
  }

  static inline testing::OwnedFolder* home_ = nullptr;
  static inline wd::VirtualDisplay* display_ = nullptr;
  static inline wd::Driver* driver_ = nullptr;
};

TEST_F(ShellPage, WindowOpensCentredAtItsSizeWithTitleIconAndMinimum) {
  const auto window = find_x_window(display_->name(), kTitle);
  ASSERT_TRUE(window) << "no mapped window titled " << kTitle;
  EXPECT_EQ(window->role, "main");
  EXPECT_EQ(window->class_name, "net.example.shelltest");
  EXPECT_EQ(window->width, 960);
  EXPECT_EQ(window->height, 600);
  // Centred on the 1280 x 1024 screen.
  EXPECT_EQ(window->x, (1280 - 960) / 2);
  EXPECT_EQ(window->y, (1024 - 600) / 2);
  EXPECT_EQ(window->min_size, (std::pair{720, 480}));
  EXPECT_FALSE(window->max_size) << "the window must stay resizable";
  ASSERT_GE(window->icon.size(), 2u + 16 * 16);
  EXPECT_EQ(window->icon[0], 16u);
  EXPECT_EQ(window->icon[1], 16u);
  EXPECT_EQ(window->icon[2], 0xff123456u);

  // The view fills the window.
  EXPECT_EQ(wd::compact(driver_->execute("return [innerWidth, innerHeight];")), "[960,600]");
}

TEST_F(ShellPage, PageIsServedUnderThePolicyAndForeignScriptDoesNotRun) {
  const std::string policy = std::string(
                                 "default-src 'self'; script-src 'self' ") +
                             testing::sha256_source(kHashedScript) +
                             "; style-src 'self'; img-src 'self' data:; connect-src zb://localhost";
  // What the scheme answers, as fetch sees it: the page and a fallback carry
  // the policy, other files only their type.
  const json::Value heads = driver_->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const head = (path) => fetch(path).then(async (r) => [path, r.status, r.headers.get('content-type'),
        r.headers.get('content-security-policy'), (await r.text()).includes('Shell test page')]);
    Promise.all(['/index.html', '/', '/page.js', '/style.css', '/no/such/file.png', 'second'].map(head))
        .then(done, (e) => done(String(e)));
  )");
  const json::Value p(policy);
  const std::string expected =
      "[[\"/index.html\",200,\"text/html\"," + wd::compact(p) + ",true]," +
      "[\"/\",200,\"text/html\"," + wd::compact(p) + ",true]," +
      "[\"/page.js\",200,\"text/javascript\",null,false]," +
      "[\"/style.css\",200,\"text/css\",null,false]," +
      "[\"/no/such/file.png\",200,\"text/html\"," + wd::compact(p) + ",true]," +
      "[\"second\",200,\"text/html\"," + wd::compact(p) + ",false]]";
  EXPECT_EQ(wd::compact(heads), expected);

  // The page's own file and the hashed inline script ran; the unhashed one
  // and a script element added afterwards did not.
  const json::Value ran = driver_->execute(R"(
    const s = document.createElement('script');
    s.textContent = 'window.addedScriptRan = true;';
    document.head.appendChild(s);
    return [location.origin, isSecureContext, window.pageScriptRan === true, window.hashedInlineRan === true,
            window.unhashedInlineRan === true, window.addedScriptRan === true];
  )");
  EXPECT_EQ(wd::compact(ran), R"(["zb://localhost",true,true,true,false,false])");
}

TEST_F(ShellPage, CallsGetTheirAnswers) {
  // Each row: the command, its arguments as JS source, and the outcome
  // "resolved:" or "rejected:" with the JSON of the value.
  struct Case {
    std::string_view cmd;
    std::string_view args;
    std::string_view outcome;
  };
  const std::vector<Case> cases{
      // Key order and awkward characters survive both ways.
      {"echo", R"({zeta: 1, alpha: {y: [1, 2, {b: null, a: true}], b: "é\u2028\"q"}, mid: -0.5})",
       "resolved:{\"zeta\":1,\"alpha\":{\"y\":[1,2,{\"b\":null,\"a\":true}],\"b\":\"é\u2028\\\"q\"},\"mid\":-0.5}"},
      {"echo", "undefined", "resolved:{}"},
      {"echo_later", R"({ms: 150, k: "v"})", R"(resolved:{"ms":150,"k":"v"})"},
      {"window", "undefined", "resolved:true"},
      {"fail", "undefined", R"(rejected:{"code":"test_failure","message":"it failed"})"},
      {"refuse", "undefined", R"(rejected:"refused in plain text")"},
      {"drop", "undefined", R"(rejected:"command drop ended without an answer")"},
      {"nope", "undefined", R"(rejected:"Command nope not found")"},
      // A NUL inside a name is part of it, not its end.
      {"echo\\u0000x", "undefined", R"(rejected:"Command echo\u0000x not found")"},
      {"plugin:dialog|open", "{}", R"(rejected:"Command plugin:dialog|open not allowed by ACL")"},
      {"plugin:updater|check", "{}", R"(rejected:"Command plugin:updater|check not allowed by ACL")"},
      {"plugin:window|set_title", R"({title: "x"})", R"(rejected:"Command plugin:window|set_title not allowed by ACL")"},
      {"plugin:event|listen", R"({event: "tick"})", R"(rejected:"Command plugin:event|listen not allowed by ACL")"},
  };
  std::string rows = "[";
  for (const auto& c : cases) {
    rows += "['" + std::string(c.cmd) + "', " + std::string(c.args) + "],";
  }
  rows += "]";
  const json::Value outcomes = driver_->execute_async(
      "const done = arguments[arguments.length - 1];\n"
      "const rows = " + rows + ";\n" + R"(
    Promise.all(rows.map(([cmd, args]) => window.__ZB__.invoke(cmd, args).then(
        (v) => 'resolved:' + JSON.stringify(v), (e) => 'rejected:' + JSON.stringify(e)))).then(done);
  )");
  ASSERT_TRUE(outcomes.is_array()) << wd::compact(outcomes);
  ASSERT_EQ(outcomes.as_array()->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(wd::Driver::string_of((*outcomes.as_array())[i]), cases[i].outcome) << cases[i].cmd;
  }
}

TEST_F(ShellPage, OnlyTheInjectedScriptOfTheTopFrameCanCall) {
  // The message handler itself is reachable from every frame; what the
  // shell accepts is what carries the injected script's secret.
  const json::Value outcomes = driver_->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const frame = document.getElementById('frame').contentWindow;
    const outcome = (p) => p.then((v) => 'resolved:' + v, (e) => 'rejected:' + e.message);
    Promise.all([
      outcome(window.webkit.messageHandlers.zb.postMessage({cmd: 'echo', args: '{}'})),
      outcome(window.webkit.messageHandlers.zb.postMessage({token: 'guess', cmd: 'echo', args: '{}'})),
      outcome(frame.webkit.messageHandlers.zb.postMessage({cmd: 'echo', args: '{}'})),
      Promise.resolve(String(frame.__ZB__)),
      Promise.resolve(Object.isFrozen(window.__ZB__) &&
                      (() => { try { return delete window.__ZB__; } catch (_) { return false; } })() === false &&
                      typeof window.__ZB__.invoke === 'function'),
    ]).then(done, (e) => done(String(e)));
  )");
  EXPECT_EQ(wd::compact(outcomes),
            R"(["rejected:\"Command echo not allowed by ACL\"","rejected:\"Command echo not allowed by ACL\"",)"
            R"("rejected:\"Command echo not allowed by ACL\"","undefined",true])");
}

TEST_F(ShellPage, RepliesFromOtherThreadsSettleTheirOwnCalls) {
  const json::Value settled = driver_->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const calls = [];
    for (let i = 0; i < 40; i++) calls.push(window.__ZB__.invoke('echo_later', {ms: (i * 37) % 300, i}));
    Promise.all(calls).then((replies) => done(replies.every((r, i) => r.i === i && r.ms === (i * 37) % 300)),
                            (e) => done(String(e)));
  )");
  EXPECT_EQ(settled, json::Value(true));

  // A reply that arrives after its page is gone is dropped; the next page
  // works as before.
  driver_->execute(
      "window.__ZB__.invoke('echo_later', {ms: 300}); location.replace('/index.html?after-reply'); return true;");
  wait_in_page(*driver_, "return location.search === '?after-reply' && document.readyState === 'complete';");
  std::this_thread::sleep_for(500ms);
  const json::Value after = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZB__.invoke('echo', {still: 'here'}).then((v) => done(JSON.stringify(v)), (e) => done(String(e)));");
  EXPECT_EQ(after, json::Value(R"({"still":"here"})"));
  EXPECT_TRUE(wd::running(driver_->program_pid()));
  reload_start_page();
}

TEST_F(ShellPage, EventsReachTheirListenersInOrder) {
  const json::Value got = driver_->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const pause = () => new Promise((r) => setTimeout(r, 150));
    const all = [], second = [], odd = [], other = [];
    const stopAll = window.__ZB__.listen('tick', (e) => all.push(JSON.stringify(e)));
    const stopSecond = window.__ZB__.listen('tick', (e) => second.push(e.payload.zeta));
    const stopOdd = window.__ZB__.listen('we"ird\n', (e) => odd.push(e.payload.zeta));
    window.__ZB__.listen('tock', (e) => other.push(e));
    (async () => {
      const n = await window.__ZB__.invoke('emit', {event: 'tick', count: 25});
      await window.__ZB__.invoke('emit', {event: 'we"ird\n', count: 1});
      await pause();
      stopSecond();
      await window.__ZB__.invoke('emit', {event: 'tick', count: 2});
      await pause();
      stopAll();
      stopOdd();
      await window.__ZB__.invoke('emit', {event: 'tick', count: 1});
      await pause();
      done({n, all, second, odd, other: other.length});
    })().catch((e) => done(String(e)));
  )");
  ASSERT_TRUE(got.is_object()) << wd::compact(got);
  EXPECT_EQ(*got.find("n"), json::Value(25));
  const auto* all = got.find("all")->as_array();
  ASSERT_EQ(all->size(), 27u);
  for (std::size_t i = 0; i < all->size(); ++i) {
    const int zeta = i < 25 ? static_cast<int>(i) : static_cast<int>(i - 25);
    EXPECT_EQ(wd::Driver::string_of((*all)[i]),
              "{\"event\":\"tick\",\"payload\":{\"zeta\":" + std::to_string(zeta) +
                  ",\"alpha\":\"\u2028\",\"mid\":{\"y\":1,\"b\":2}}}");
  }
  std::string second = "[";
  for (int i = 0; i < 25; ++i) second += std::to_string(i) + (i < 24 ? "," : "]");
  EXPECT_EQ(wd::compact(*got.find("second")), second);
  EXPECT_EQ(wd::compact(*got.find("odd")), "[0]");
  EXPECT_EQ(*got.find("other"), json::Value(0));
}

TEST_F(ShellPage, AnEarlierPagesAnswerWaitsForAPageThatTakesIt) {
  // Page A asks and is left before the answer; page B, which does not
  // listen, is the page of the moment when the answer comes; page C listens.
  driver_->execute(
      "window.__ZB__.invoke('hold', {n: 7, k: 'é'}).catch(() => {}); location.replace('/index.html?b'); return true;");
  wait_in_page(*driver_, "return location.search === '?b' && document.readyState === 'complete';");
  const json::Value released = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZB__.invoke('release').then(done, (e) => done(String(e)));");
  EXPECT_EQ(released, json::Value(1)) << "the first page's call was not held";
  driver_->execute("location.replace('/index.html?c'); return true;");
  wait_in_page(*driver_, "return location.search === '?c' && document.readyState === 'complete';");
  const json::Value seen = driver_->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const seen = [];
    // Answers of earlier cases' pages may come too.
    window.__ZB__.listen('earlier-page-answer', (e) => {
      if (e.payload.cmd === 'hold') seen.push(JSON.stringify(e.payload));
    });
    (async () => {
      // A call of this page has it offered; until it comes, each further
      // call offers it again.
      for (let i = 0; i < 200 && seen.length === 0; i++) await window.__ZB__.invoke('echo_later', {ms: 20});
      // Taken once, it is not offered again.
      await window.__ZB__.invoke('echo', {});
      await window.__ZB__.invoke('echo_later', {ms: 50});
      done(seen);
    })().catch((e) => done(String(e)));
  )");
  EXPECT_EQ(wd::compact(seen), R"(["{\"cmd\":\"hold\",\"reply\":{\"n\":7,\"k\":\"é\"}}"])");
  reload_start_page();
}

// The end of a run (a command that kept_until_shown names) reaches the page
// that asked and is kept all the same, for that page may end any moment:
// every later page is offered it, one that took it included, until a page
// that has it says it has shown it.
TEST_F(ShellPage, ARunsEndIsOfferedToEachLaterPageUntilAPageHasShownIt) {
  const json::Value asked = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ZB__.invoke('run_end', {n: 1}).then((v) => done(JSON.stringify(v)), (e) => done(String(e)));");
  EXPECT_EQ(asked, json::Value(R"({"n":1})"));
  // A new page's offers of ends of runs: once one comes (each call offers
  // until the page takes one), and after two more calls, which would bring
  // a second offer too. Then the page says it has shown them when asked,
  // and starts a run of its own (n: 2) when asked.
  const auto offered_in = [](std::string_view search, bool say_shown, bool run) {
    driver_->execute("location.replace('/index.html" + std::string(search) + "'); return true;");
    wait_in_page(*driver_, "return location.search === '" + std::string(search) +
                               "' && document.readyState === 'complete';");
    return wd::compact(driver_->execute_async(R"(
      const done = arguments[arguments.length - 1];
      const [sayShown, run] = arguments;
      const seen = [];
      window.__ZB__.listen('earlier-page-answer', (e) => {
        if (e.payload.cmd === 'run_end') seen.push(e.payload.reply.n);
      });
      (async () => {
        for (let i = 0; i < 200 && seen.length === 0; i++) await window.__ZB__.invoke('echo_later', {ms: 20});
        await window.__ZB__.invoke('echo', {});
        await window.__ZB__.invoke('echo_later', {ms: 50});
        if (sayShown) window.__ZB__.shown();
        if (run) await window.__ZB__.invoke('run_end', {n: 2});
        done(seen);
      })().catch((e) => done(String(e)));
    )", fmt::format("[{},{}]", say_shown, run)));
  };
  EXPECT_EQ(offered_in("?b", false, false), "[1]") << "to the page after the one that asked";
  EXPECT_EQ(offered_in("?c", true, true), "[1]") << "to the page after one that took it";
  EXPECT_EQ(offered_in("?d", true, false), "[2]") << "after a page said it has shown the first";
  reload_start_page();
}

TEST_F(ShellPage, NavigationAwayAndNewWindowsAreRefused) {
  driver_->execute("window.stillHere = 42; return true;");
  driver_->execute("location = 'https://example.com/'; return true;");
  driver_->execute("location = 'zb://other/index.html'; return true;");
  for (const char* id : {"#external", "#blank"}) {
    const json::Value element =
        driver_->call("POST", "/element", std::string(R"({"using":"css selector","value":")") + id + "\"}");
    const json::Value* ref = element.find("element-6066-11e4-a52e-4f735466cecf");
    ASSERT_NE(ref, nullptr) << id;
    driver_->call("POST", "/element/" + wd::Driver::string_of(*ref) + "/click", "{}");
  }
  const json::Value opened = driver_->execute("return window.open('/second.html') === null;");
  // A refusal is silent: give the view time to have gone somewhere.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(driver_->url(), "zb://localhost/index.html");
  EXPECT_EQ(driver_->execute("return window.stillHere;"), json::Value(42));
  EXPECT_EQ(opened, json::Value(true));
  EXPECT_EQ(wd::compact(driver_->call("GET", "/window/handles")).find(','), std::string::npos)
      << "a second window was opened";

  // Our own origin stays open to links.
  const json::Value second = driver_->call("POST", "/element", R"({"using":"css selector","value":"#second"})");
  driver_->call("POST", "/element/" + wd::Driver::string_of(*second.find("element-6066-11e4-a52e-4f735466cecf")) +
                             "/click",
                "{}");
  wait_in_page(*driver_, "return location.href === 'zb://localhost/second.html' && !!document.getElementById('second-page');");
  reload_start_page();
}

TEST_F(ShellPage, ScreenshotOfThePageIsKept) {
  const auto window = testing::x11::wait_for_window(display_->name(), driver_->program_pid(), 20s);
  ASSERT_TRUE(window.has_value()) << "the shell opened no window";
  driver_->execute_async(wd::kTwoFrames);
  const std::string png = testing::x11::settled_window_png(display_->name(), *window, 5s);
  ASSERT_GT(png.size(), 24u);
  ASSERT_EQ(png.substr(1, 3), "PNG");
  const fs::path dir = testing::binary_dir() / "test-artefacts";
  fs::create_directories(dir);
  testing::write_file(dir / "shell_page.png", png);

  // Rendered: the style sheet's background, not a blank view.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 960);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 600);
  const guchar* corner = gdk_pixbuf_get_pixels(image) + (gdk_pixbuf_get_height(image) - 5) *
                                                            gdk_pixbuf_get_rowstride(image) +
                         (gdk_pixbuf_get_width(image) - 5) * gdk_pixbuf_get_n_channels(image);
  EXPECT_EQ((std::vector<int>{corner[0], corner[1], corner[2]}), (std::vector<int>{0x20, 0x30, 0x4a}));
  g_object_unref(loader);
}

TEST_F(ShellPage, RightClickOpensNoBrowserMenuWhileAFieldKeepsItsEditingMenu) {
  const auto window = find_x_window(display_->name(), kTitle);
  ASSERT_TRUE(window);
  // Where each menu would appear on the screen: at the pointer, in the
  // middle of its element.
  const json::Value centre = driver_->execute(R"(
    const text = document.createRange();
    text.selectNodeContents(document.getElementById('heading'));
    return [...['#heading', '#second', '#field'].map((css) => document.querySelector(css).getBoundingClientRect()),
            text.getBoundingClientRect()]
        .map((r) => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);
  )");
  ASSERT_TRUE(centre.is_array() && centre.as_array()->size() == 4) << wd::compact(centre);
  const auto at = [&](std::size_t i, std::size_t axis) {
    return static_cast<int>((*(*centre.as_array())[i].as_array())[axis].as_i64().value_or(0)) +
           (axis == 0 ? window->x : window->y);
  };

  PopupWatch popups(display_->name());
  // Right clicks of the mouse itself on plain text and on a link, then on
  // the field, each once the page has seen the one before: the view asks
  // the page first, and only then shows (or not) its menu, so a menu of
  // either of the first two would come before the field's (and, left open,
  // take the next click).
  driver_->execute(
      "window.zbMenus = []; document.addEventListener('contextmenu', (e) => zbMenus.push(e.target.id)); "
      "return true;");
  const char* ids[] = {"heading", "second", "field"};
  for (std::size_t i = 0; i < 3; ++i) {
    testing::x11::click_at(display_->name(), at(i, 0), at(i, 1), 3);
    wait_in_page(*driver_, std::string("return zbMenus.includes('") + ids[i] + "');");
  }
  ASSERT_TRUE(popups.wait_for(1, 10s)) << "the text field opened no menu";
  const auto first = popups.mapped().front();
  EXPECT_LT(std::abs(first.x - at(2, 0)) + std::abs(first.y - at(2, 1)), 40)
      << "the first menu opened at " << first.x << "," << first.y << ", not at the field (" << at(2, 0) << ","
      << at(2, 1) << "); the heading is at " << at(0, 0) << "," << at(0, 1) << " and the link at " << at(1, 0)
      << "," << at(1, 1);
  EXPECT_EQ(popups.mapped().size(), 1u);
  testing::x11::press_key(display_->name(), "Escape");
  EXPECT_TRUE(popups.wait_all_gone(10s)) << "the field's menu did not close";

  // Selected text keeps its Copy.
  driver_->execute(
      "document.activeElement.blur(); getSelection().selectAllChildren(document.getElementById('heading'));"
      "return true;");
  testing::x11::click_at(display_->name(), at(3, 0), at(3, 1), 3);
  EXPECT_TRUE(popups.wait_for(2, 10s)) << "selected text opened no menu";
  testing::x11::press_key(display_->name(), "Escape");
  EXPECT_TRUE(popups.wait_all_gone(10s)) << "the selection's menu did not close";
  EXPECT_EQ(driver_->url(), "zb://localhost/index.html");
}

// ---- starts and ends, without a driver ----

TEST(ShellLifecycle, StartFailuresAndQuitFromAnotherThread) {
  testing::OwnedFolder home(testing::make_temp_dir("shell-life"));
  const auto display = wd::VirtualDisplay::start();
  struct Case {
    std::vector<std::string> args;
    bool with_display;
    int code;
    std::string_view output;
  };
  const std::vector<Case> cases{
      {{"--quit-from-thread=7"}, true, 7, ""},
      {{"--fail-setup"}, true, 3, "shell test app: setup refused for the test\n"},
      {{}, false, 3, "shell test app: cannot open the display\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto env_changes = wd::display_environment(display.name(), home.path());
    if (!c.with_display) env_changes["DISPLAY"] = std::nullopt;
    const fs::path log = home.path() / ("run" + std::to_string(i) + ".log");
    std::vector<std::string> args{std::string(kApp)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto child = wd::Child::spawn(args, wd::environment_with(env_changes), log);
    // The web view's own processes end with the program.
    std::vector<pid_t> seen;
    std::optional<int> code;
    const auto deadline = wd::Clock::now() + 30s;
    while (!(code = child.wait_for(20ms)) && wd::Clock::now() < deadline) {
      for (pid_t p : wd::descendants(child.pid())) {
        if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
      }
    }
    EXPECT_EQ(code, c.code) << c.args.size();
    const std::string output = testing::read_file(log);
    if (!c.output.empty()) {
      EXPECT_EQ(output, c.output);
    }
    for (pid_t p : seen) {
      const auto until = wd::Clock::now() + 10s;
      while (wd::running(p) && wd::Clock::now() < until) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(wd::running(p)) << "process " << p << " outlived the program";
      if (wd::running(p)) ::kill(p, SIGKILL);
    }
  }
}

// The share of a picture's pixels that are exactly `rgb`.
double share_of_colour(const std::string& png, const std::vector<int>& rgb) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  double share = 0;
  if (image != nullptr) {
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    long same = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* px = pixels + y * stride + x * channels;
        if (px[0] == rgb[0] && px[1] == rgb[1] && px[2] == rgb[2]) ++same;
      }
    }
    if (width > 0 && height > 0) share = static_cast<double>(same) / (static_cast<double>(width) * height);
  }
  g_object_unref(loader);
  return share;
}

TEST(ShellFirstFrame, WindowShowsItsGroundUntilThePagePaints) {
  testing::OwnedFolder home(testing::make_temp_dir("shell-first"));
  const auto display = wd::VirtualDisplay::start();
  auto child = wd::Child::spawn({std::string(kApp)},
                                wd::environment_with(wd::display_environment(display.name(), home.path())),
                                home.path() / "run.log");
  // The page's web process is stopped as soon as it is there, so the window
  // shows what it shows before any page has painted, for as long as needed.
  pid_t web = -1;
  const auto deadline = wd::Clock::now() + 30s;
  while (web <= 0 && wd::Clock::now() < deadline) {
    const auto pids = wd::web_processes(child.pid());
    if (!pids.empty() && ::kill(pids.front(), SIGSTOP) == 0) {
      web = pids.front();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_GT(web, 0) << "no web process came";
  const auto window = testing::x11::wait_for_window(display.name(), child.pid(), 20s);
  if (!window) ::kill(web, SIGCONT);
  ASSERT_TRUE(window.has_value()) << "the shell opened no window";
  const std::string first = testing::x11::settled_window_png(display.name(), *window, 5s);
  const fs::path dir = testing::binary_dir() / "test-artefacts";
  fs::create_directories(dir);
  testing::write_file(dir / "shell_first_frame.png", first);
  // The configured ground everywhere (not the view's white), then the page.
  EXPECT_EQ(share_of_colour(first, {0x0a, 0x1f, 0x33}), 1.0);
  ::kill(web, SIGCONT);
  const auto until = wd::Clock::now() + 20s;
  double page = 0;
  while ((page = share_of_colour(testing::x11::settled_window_png(display.name(), *window, 2s), {0x20, 0x30, 0x4a})) <
             0.5 &&
         wd::Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(page, 0.5) << "the page never painted";
  testing::x11::close_window(display.name(), *window);
  EXPECT_EQ(child.wait_for(20s), 0);
}

}  // namespace
}  // namespace zb::platform
