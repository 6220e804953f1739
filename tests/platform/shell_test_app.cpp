// A small program around the window shell for its tests: a page of a few
// files held in memory and commands that answer in every way the bridge
// knows, now or from other threads.
//
//   shell_test_app [--automation] [--fail-setup] [--quit-from-thread=CODE]
//
// A start that fails prints "shell test app: {error}" and ends with 3.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/policy_hash.hpp"
#include "common/json.hpp"
#include "platform/shell.hpp"

namespace {

namespace json = zb::common::json;
using zb::platform::RgbaImage;
using zb::platform::Shell;
using zb::platform::ShellConfig;
using zb::platform::ShellReply;

// The page's one inline script that the policy allows, by its hash.
constexpr std::string_view kHashedScript = "window.hashedInlineRan = true;";

const std::string kIndexHtml = std::string(R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Shell test page</title>
<link rel="stylesheet" href="/style.css">
<script>)") + std::string(kHashedScript) + R"(</script>
<script>window.unhashedInlineRan = true;</script>
<script src="/page.js"></script>
</head>
<body>
<h1 id="heading">Shell test page</h1>
<p id="status">loading</p>
<p><input id="field" type="text" value="some text"></p>
<p><a id="external" href="https://example.com/">external</a></p>
<p><a id="blank" href="/second.html" target="_blank">second page in a new window</a></p>
<p><a id="second" href="/second.html">second page</a></p>
<iframe id="frame" src="/frame.html"></iframe>
</body>
</html>
)";

const std::map<std::string, std::string, std::less<>> kFiles{
    {"/index.html", kIndexHtml},
    {"/page.js",
     "window.pageScriptRan = true;\n"
     "document.addEventListener('DOMContentLoaded', () => {\n"
     "  document.getElementById('status').textContent = 'ready';\n"
     "});\n"},
    {"/style.css", "body { background: #20304a; color: #f0e6d2; font-family: sans-serif; }\n"},
    {"/frame.html", "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>frame</body></html>\n"},
    {"/second.html",
     "<!doctype html><html><head><meta charset=\"utf-8\"><title>Second page</title></head>"
     "<body><p id=\"second-page\">second</p></body></html>\n"},
};

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src zb://localhost";

// A 16 x 16 icon of one colour, so a test can find it on the window.
RgbaImage test_icon() {
  RgbaImage icon{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) icon.pixels.insert(icon.pixels.end(), {0x12, 0x34, 0x56, 0xff});
  return icon;
}

// Threads that answer later; joined before the program ends.
class Workers {
 public:
  template <class F>
  void start(F f) {
    std::lock_guard lock(m_);
    threads_.emplace_back(std::move(f));
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(m_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

Workers g_workers;
Shell* g_shell = nullptr;

// Replies of "hold", answered by the next "release".
std::mutex g_held_mutex;
std::vector<std::pair<std::shared_ptr<ShellReply>, std::string>> g_held;

std::optional<json::Value> parse_args(const std::string& args_json) {
  auto v = json::parse(args_json);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::uint64_t u64_member(const json::Value& v, std::string_view key, std::uint64_t fallback) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_u64() ? *m->as_u64() : fallback;
}

bool on_command(const std::string& name, const std::string& args_json, void* window,
                const std::shared_ptr<ShellReply>& reply) {
  if (name == "echo") {
    reply->resolve_json(args_json);
  } else if (name == "fail") {
    reply->reject_json(R"({"code":"test_failure","message":"it failed"})");
  } else if (name == "refuse") {
    reply->reject_text("refused in plain text");
  } else if (name == "drop") {
    // Dropped unanswered.
  } else if (name == "window") {
    reply->resolve_json(window != nullptr && window == g_shell->native_window() ? "true" : "false");
  } else if (name == "echo_later") {
    // {"ms": N, ...}: the same arguments back after N ms, from another thread.
    const auto args = parse_args(args_json);
    const auto ms = args ? u64_member(*args, "ms", 0) : 0;
    g_workers.start([reply, args_json, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply->resolve_json(args_json);
    });
  } else if (name == "run_end") {
    // Its own arguments back at once; kept as the end of a run.
    reply->resolve_json(args_json);
  } else if (name == "hold") {
    // Answered with its own arguments once a later call (of any page) says
    // "release".
    std::lock_guard lock(g_held_mutex);
    g_held.emplace_back(reply, args_json);
  } else if (name == "release") {
    std::vector<std::pair<std::shared_ptr<ShellReply>, std::string>> held;
    {
      std::lock_guard lock(g_held_mutex);
      held.swap(g_held);
    }
    for (auto& [waiting, args] : held) waiting->resolve_json(args);
    reply->resolve_json(std::to_string(held.size()));
  } else if (name == "emit") {
    // {"event": E, "count": N}: N events from another thread, then the count.
    const auto args = parse_args(args_json);
    const json::Value* event = args ? args->find("event") : nullptr;
    if (event == nullptr || !event->is_string()) {
      reply->reject_text("emit needs an event name");
      return true;
    }
    const auto count = u64_member(*args, "count", 1);
    g_workers.start([reply, name = *event->as_string(), count] {
      for (std::uint64_t i = 0; i < count; ++i) {
        g_shell->emit(name, fmt::format(R"({{"zeta":{},"alpha":"\u2028","mid":{{"y":1,"b":2}}}})", i));
      }
      reply->resolve_json(std::to_string(count));
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  bool fail_setup = false;
  std::optional<int> quit_code;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") automation = true;
    if (arg == "--fail-setup") fail_setup = true;
    if (arg.starts_with("--quit-from-thread=")) quit_code = std::stoi(std::string(arg.substr(19)));
  }

  ShellConfig config;
  config.window.title = "Shell Test Window";
  config.window.width = 960;
  config.window.height = 600;
  config.window.min_width = 720;
  config.window.min_height = 480;
  config.window.center = true;
  // Not the page's own colour, so that a test tells the shell's ground from
  // the page.
  config.window.background = "#0a1f33";
  config.window.foreground = "#f0e6d2";
  config.content_security_policy = std::string(kPolicy);
  config.icon = test_icon();
  config.application_id = "net.example.shelltest";
  config.automation = automation;
  config.lookup_asset = [](std::string_view key) -> std::optional<std::string> {
    const auto it = kFiles.find(key);
    if (it == kFiles.end()) return std::nullopt;
    return it->second;
  };
  config.policy_hashes = [](std::string_view) { return std::vector<std::string>{zb::testing::sha256_source(kHashedScript)}; };
  config.on_command = [](std::string name, std::string args_json, void* window, std::shared_ptr<ShellReply> reply) {
    return on_command(name, args_json, window, reply);
  };
  config.kept_until_shown = [](std::string_view name) { return name == "run_end"; };

  const auto result = zb::platform::run_shell(std::move(config), [&](Shell& shell) -> std::optional<std::string> {
    g_shell = &shell;
    if (fail_setup) return "setup refused for the test";
    if (quit_code) {
      g_workers.start([&shell, code = *quit_code] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        shell.quit(code);
      });
    }
    return std::nullopt;
  });
  g_workers.join();
  {
    std::lock_guard lock(g_held_mutex);
    g_held.clear();
  }
  if (!result) {
    std::fprintf(stderr, "shell test app: %s\n", result.error().c_str());
    return 3;
  }
  return *result;
}
