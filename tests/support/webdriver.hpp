#pragma once
// What tests need to drive a real web view: Xvfb on a display number it
// picks itself, WebKitWebDriver on a free port, a runtime folder short
// enough for sockets, and a small W3C WebDriver client over libcurl. Every process started here gets
// SIGKILL when the test program dies, and a session's end waits for the
// program it drove and for that program's children (the web and network
// processes), killing any that stay, so nothing outlives the test.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"

namespace zb::testing::webdriver {

namespace json = common::json;
using Clock = std::chrono::steady_clock;

// The program's full path, searched in PATH as a shell would.
inline std::string find_program(std::string_view name) {
  if (auto found = testing::find_program(name)) return *found;
  throw std::runtime_error("program not found: " + std::string(name));
}

using testing::environment_with;

inline std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Every descendant of a process, each before its own children, found
// through /proc.
inline std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc_dir(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      out.push_back(child);
      for (pid_t d : descendants(child)) out.push_back(d);
    }
  }
  return out;
}

// Alive and not a zombie.
inline bool running(pid_t pid) {
  std::ifstream stat(proc_dir(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The value of `name` in the environment a process started with.
inline std::optional<std::string> environment_of(pid_t pid, std::string_view name) {
  std::ifstream in(proc_dir(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The running WebKitWebProcess children of a program under the web view:
// the processes of its pages (its network process is left out).
inline std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc_dir(program) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      std::error_code link_ec;
      const auto exe = std::filesystem::read_symlink(proc_dir(child) + "/exe", link_ec);
      if (!link_ec && exe.filename() == "WebKitWebProcess" && running(child)) out.push_back(child);
    }
  }
  return out;
}

// A child process of this test program; killed with SIGKILL should the test
// program die first.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      kill_and_wait();
      pid_ = std::exchange(other.pid_, -1);
      status_ = other.status_;
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_wait(); }

  // Runs `args` with `env`; its standard output and error go to `log` (or
  // /dev/null); `extra_fd`, when given, becomes its descriptor 3.
  static Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::filesystem::path& log = {}, int extra_fd = -1) {
    const std::string log_path = log.empty() ? std::string("/dev/null") : log.string();
    common::UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out.valid()) throw std::runtime_error("cannot open " + log_path);
    std::vector<testing::ChildFd> fds;
    if (extra_fd >= 0) fds.push_back(testing::ChildFd::from(3, extra_fd));
    fds.push_back(testing::ChildFd::from(1, out.get()));
    fds.push_back(testing::ChildFd::from(2, out.get()));
    auto started = testing::start_child(args, fds, env, testing::kDieWithParent);
    if (!started) throw std::runtime_error(started.error());
    Child child;
    child.pid_ = *started;
    return child;
  }

  pid_t pid() const { return pid_; }

  // The exit status once the child ended within `timeout`; none otherwise.
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = testing::exit_code(status);
        return status_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM, a moment's grace, then SIGKILL.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(5))) kill_and_wait();
  }

 private:
  void kill_and_wait() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Xvfb on a display number of its own choosing.
class VirtualDisplay {
 public:
  // `extra` goes to Xvfb as well ("-wr" for a white root window, say).
  static VirtualDisplay start(std::string_view screen = "1280x1024x24", const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    common::UniqueFd read_end(fds[0]), write_end(fds[1]);
    VirtualDisplay display;
    // -noreset: the server would otherwise reset whenever its last client
    // left, and close a client that connects during the reset.
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                                  "-screen", "0", std::string(screen)};
    args.insert(args.end(), extra.begin(), extra.end());
    display.process_ = Child::spawn(args, environment_with({}), {}, write_end.get());
    write_end.reset();
    // Xvfb writes the display number once it accepts clients; end of file
    // means it gave up.
    std::string number;
    char c = 0;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display.name_ = ":" + number;
    return display;
  }
  VirtualDisplay(VirtualDisplay&&) = default;
  VirtualDisplay& operator=(VirtualDisplay&&) = default;
  // Asked to end first, so that the server removes its socket and lock file.
  ~VirtualDisplay() { process_.stop(); }
  const std::string& name() const { return name_; }

 private:
  VirtualDisplay() = default;
  Child process_;
  std::string name_;
};

// The runtime folder (XDG_RUNTIME_DIR) of this test program's programs, made
// under /tmp at the first call and removed at exit: without one, GLib puts
// runtime files in the cache folder below the build tree, where a socket's
// path may pass the 108 bytes of its address.
inline const std::filesystem::path& runtime_dir() {
  struct Folder {
    std::filesystem::path path = make_socket_dir("test-run");
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

// What a program under the shell needs on a bare display: no desktop
// settings, accessibility or session bus, and its own folders.
inline std::map<std::string, std::optional<std::string>> display_environment(const std::string& display,
                                                                             const std::filesystem::path& home) {
  return {
      {"DISPLAY", display},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      {"GTK_THEME", "Adwaita"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_dir() / "no-such-bus").string()},
  };
}

// A file's text, for a fixture's error message; empty when unreadable.
inline std::string log_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline int free_port() {
  common::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!s.valid() || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(addr.sin_port);
}

struct Answer {
  long status = 0;
  json::Value value;  // the "value" member of the answer
};

inline std::string compact(const json::Value& v) { return json::write_compact(v); }
// An asynchronous script that ends once the page has painted two frames
// after the call: by then the window has been sent what the page shows.
inline constexpr std::string_view kTwoFrames =
    "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));";

// A text as a JSON (and JavaScript) string literal.
inline std::string quoted(std::string_view text) { return compact(json::Value(std::string(text))); }

// WebKitWebDriver and one session of it.
class Driver {
 public:
  // `env` is the environment of the driver and so of the program it starts.
  // `wrapper`, when given, is a command line that ends by running its
  // arguments (the driver's own command line follows it).
  // Throws with what the driver (or its wrapper) wrote when it ends before
  // it answers or does not answer in time.
  static Driver start(const std::vector<std::string>& env, const std::filesystem::path& log,
                      const std::vector<std::string>& wrapper = {}) {
    return launch(wrapper, {}, env, log);
  }

  // A driver whose session drives `program`, which runs already and whose
  // web view listens for automation at `target` ("127.0.0.1:PORT", the
  // WEBKIT_INSPECTOR_SERVER that a driver started it with).
  static Driver attach(std::string_view target, pid_t program, const std::vector<std::string>& env,
                       const std::filesystem::path& log) {
    Driver d = launch({}, {"--target=" + std::string(target)}, env, log);
    d.attached_to_ = program;
    return d;
  }

  Driver(Driver&& other) noexcept
      : process_(std::move(other.process_)),
        port_(other.port_),
        session_(std::exchange(other.session_, {})),
        program_(std::exchange(other.program_, -1)),
        attached_to_(std::exchange(other.attached_to_, -1)) {}
  Driver& operator=(Driver&&) = delete;
  ~Driver() {
    end_session();
    process_.stop();
  }

  // Asks for a session on `binary` started with `args` as new_session()
  // does, waiting at most `deadline`: the driver's answer, or none when it
  // gave none in time.
  std::optional<Answer> try_new_session(const std::string& binary, const std::vector<std::string>& args,
                                        std::chrono::milliseconds deadline) {
    try {
      return request("POST", "/session", session_body(binary, args), deadline);
    } catch (const TimedOut&) {
      return std::nullopt;
    }
  }

  // A session on `binary` started with `args`; the driver starts it.
  void new_session(const std::string& binary, const std::vector<std::string>& args) {
    const Answer a = request("POST", "/session", session_body(binary, args));
    const json::Value* id = a.value.find("sessionId");
    if (a.status != 200 || id == nullptr || !id->is_string()) {
      throw std::runtime_error("session not created: " + compact(a.value));
    }
    session_ = *id->as_string();
    // The program is the descendant running `binary` (a wrapper may have
    // started others).
    const auto kids = descendants(process_.pid());
    std::error_code ec;
    const auto wanted = std::filesystem::weakly_canonical(find_program(binary), ec);
    program_ = -1;
    for (pid_t k : kids) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(proc_dir(k) + "/exe", link_ec) == wanted) {
        program_ = k;
        break;
      }
    }
    if (program_ < 0 && !kids.empty()) program_ = kids.back();
    if (program_ < 0) program_ = attached_to_;
    call("POST", "/timeouts", R"({"script":30000,"pageLoad":30000,"implicit":0})");
  }

  pid_t program_pid() const { return program_; }

  // A command of the session: "/url" becomes "/session/{id}/url". Throws
  // unless the answer is a success.
  json::Value call(std::string_view method, std::string_view path, std::string_view body = "") {
    Answer a = request(method, "/session/" + session_ + std::string(path), body);
    if (a.status != 200) {
      throw std::runtime_error(std::string(method) + " " + std::string(path) + ": " + std::to_string(a.status) + " " +
                               compact(a.value));
    }
    return std::move(a.value);
  }

  // A script's result; `args` is a JSON array.
  json::Value execute(std::string_view script, std::string_view args = "[]") {
    return call("POST", "/execute/sync", script_body(script, args));
  }
  // The script ends by calling arguments[arguments.length - 1] with its result.
  json::Value execute_async(std::string_view script, std::string_view args = "[]") {
    return call("POST", "/execute/async", script_body(script, args));
  }

  std::string url() { return string_of(call("GET", "/url")); }

  // The reference of the first element matching a CSS selector.
  std::string find(std::string_view css) {
    json::Writer w;
    w.begin_object().key("using").string("css selector").key("value").string(css).end_object();
    const json::Value v = call("POST", "/element", std::move(w).take());
    const json::Value* ref = v.find(kElementKey);
    if (ref == nullptr) throw std::runtime_error("no element reference for " + std::string(css));
    return string_of(*ref);
  }
  void click(const std::string& element) { call("POST", "/element/" + element + "/click", "{}"); }
  void type(const std::string& element, std::string_view text) {
    json::Writer w;
    w.begin_object().key("text").string(text).end_object();
    call("POST", "/element/" + element + "/value", std::move(w).take());
  }
  std::string text(const std::string& element) { return string_of(call("GET", "/element/" + element + "/text")); }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Rect window_rect() {
    const json::Value v = call("GET", "/window/rect");
    const auto number = [&](std::string_view key) {
      const json::Value* m = v.find(key);
      const auto d = m == nullptr ? std::nullopt : m->as_double();
      return d ? static_cast<int>(*d) : 0;
    };
    return Rect{number("x"), number("y"), number("width"), number("height")};
  }

  // Every process the driver started (its wrapper's too), for a caller that
  // must make sure they are gone.
  std::vector<pid_t> processes() const { return descendants(process_.pid()); }

  static constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  // Deletes the session, which closes the program, then makes sure the
  // program and its children are gone.
  void end_session() {
    if (session_.empty()) return;
    std::vector<pid_t> started;
    if (program_ > 0) {
      started = descendants(program_);
      started.insert(started.begin(), program_);
    }
    try {
      request("DELETE", "/session/" + session_, "");
    } catch (const std::exception&) {
    }
    session_.clear();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (pid_t p : started) {
      while (running(p) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (running(p)) ::kill(p, SIGKILL);
    }
    program_ = -1;
  }

  // A request that got no answer within its time.
  struct TimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // One request to the driver itself.
  Answer request(std::string_view method, const std::string& path, std::string_view body,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    std::string received;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string verb(method);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (verb == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    const CURLcode rc = curl_easy_perform(curl);
    Answer a;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimedOut(verb + " " + path + ": " + curl_easy_strerror(rc));
    if (rc != CURLE_OK) throw std::runtime_error(verb + " " + path + ": " + curl_easy_strerror(rc));
    auto doc = json::parse(received);
    if (!doc) throw std::runtime_error(verb + " " + path + ": no JSON answer: " + received);
    if (const json::Value* v = doc->find("value")) a.value = *v;
    return a;
  }

  static std::string string_of(const json::Value& v) {
    if (!v.is_string()) throw std::runtime_error("expected a string, got " + compact(v));
    return *v.as_string();
  }

 private:
  Driver() = default;

  // WebKitWebDriver (after `wrapper`, with `extra` arguments), once it
  // answers.
  static Driver launch(const std::vector<std::string>& wrapper, const std::vector<std::string>& extra,
                       const std::vector<std::string>& env, const std::filesystem::path& log) {
    // The port was free a moment ago; another program may have taken it
    // since, and then the driver says so and ends: take another.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      Driver d;
      d.port_ = free_port();
      std::vector<std::string> args = wrapper;
      for (auto a :
           {std::string("WebKitWebDriver"), "--port=" + std::to_string(d.port_), std::string("--host=127.0.0.1")}) {
        args.push_back(std::move(a));
      }
      args.insert(args.end(), extra.begin(), extra.end());
      const std::size_t log_start = log_text(log).size();
      d.process_ = Child::spawn(args, env, log);
      // Ready once GET /status answers, from this driver while it runs.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      std::optional<int> ended;
      while (Clock::now() < deadline) {
        try {
          if (d.request("GET", "/status", "").status == 200 && running(d.process_.pid())) return d;
        } catch (const std::exception&) {
        }
        if ((ended = d.process_.wait_for(std::chrono::milliseconds(50)))) break;
      }
      const std::string said = log_text(log).substr(log_start);
      if (ended && said.find("Unable to listen") != std::string::npos && attempt < kAttempts) continue;
      throw std::runtime_error(ended ? "WebKitWebDriver ended (status " + std::to_string(*ended) +
                                           ") before it answered; it and what started it wrote:\n" + said
                                     : "WebKitWebDriver did not answer within 30 s; it and what started it wrote:\n" +
                                           said);
    }
  }

  static std::string session_body(const std::string& binary, const std::vector<std::string>& args) {
    json::Value arg_list = json::Value::array();
    for (const auto& a : args) arg_list.push(a);
    json::Value options = json::Value::object({{"binary", binary}, {"args", std::move(arg_list)}});
    return compact(json::Value::object(
        {{"capabilities",
          json::Value::object({{"alwaysMatch", json::Value::object({{"webkitgtk:browserOptions", std::move(options)}})}})}}));
  }

  static std::string script_body(std::string_view script, std::string_view args) {
    json::Writer w;
    w.begin_object().key("script").string(script).key("args").raw(args).end_object();
    return std::move(w).take();
  }

  Child process_;
  int port_ = 0;
  std::string session_;
  pid_t program_ = -1;
  pid_t attached_to_ = -1;  // the program an attached driver drives
};

}  // namespace zb::testing::webdriver
