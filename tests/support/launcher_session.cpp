/*
 * Runs the launcher end to end: a virtual display, the local test service, and a WebDriver driver
 * that starts the launcher on a private session bus with a keyring. start_parts brings them up in
 * that order, because the driver's environment is made from the display's name and from what the
 * service prints when ready. Scripts go to the current driver, which reattach() swaps for a new
 * one once the old session has ended. The destructor takes the parts down in reverse.
 */
#include "tests/support/launcher_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/x_window.hpp"

namespace zb::testing {

namespace fs = std::filesystem;
namespace json = common::json;
namespace wd = webdriver;
using namespace std::chrono_literals;

namespace {

// The path comes from a macro set by the build; `options.program` takes its place when given.
constexpr std::string_view kLauncher = ZB_LOCAL_LAUNCHER;

// The keyring's first process may end before the daemon owns its bus name;
// the driver starts only once the Secret Service answers.
constexpr std::string_view kSecretServiceScript =
    "printf zb-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null \\\n"
    "  || { echo 'gnome-keyring-daemon did not start' >&2; exit 99; }\n"
    "i=0; while [ $i -lt 500 ]; do\n"
    "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\\n"
    "    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q 'boolean true' \\\n"
    "    && exec \"$@\"\n"
    "  sleep 0.01; i=$((i + 1))\n"
    "done\n"
    "echo 'the keyring did not come up on the session bus' >&2; exit 99";

// The slot is a function-local static, so shared() and end_shared() work on the same session for
// the life of the test program.
std::unique_ptr<LauncherSession>& shared_slot() {
  static std::unique_ptr<LauncherSession> session;
  return session;
}

void kill_all(const std::vector<pid_t>& pids) {
  // One deadline covers the whole list. If the first process hangs for the full 10 s, it is
  // killed, and each later one still running is killed without a further wait.
  const auto deadline = wd::Clock::now() + 10s;
  for (pid_t p : pids) {
    while (wd::running(p) && wd::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (wd::running(p)) ::kill(p, SIGKILL);
  }
}

// The receiver owns both `pid` and `stdin_fd` and gives them up through end_service, also when
// `ready` is none.
struct Started {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::optional<std::string> ready;  // the line after "ready "
};

// testing/local_service.py with its standard input and output on pipes; its
// "ready" line, or none when it ended first or took too long.
Started start_service(const fs::path& state, const fs::path& log, std::optional<int> site_port,
                      const std::vector<std::string>& extra_args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<std::string> argv{python_program(), (source_dir() / "testing" / "local_service.py").string(),
                                "--state", state.string(), "--site-port", std::to_string(site_port.value_or(0))};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // Standard error is appended to `log`, which start_parts quotes when the service does not come
  // up. kDieWithParent covers a test program that crashes before end_service.
  auto started = start_child(argv,
                             {ChildFd::from(0, in[0]), ChildFd::from(1, out[1]),
                              ChildFd::file(2, log, O_WRONLY | O_CREAT | O_APPEND)},
                             fixture_environment(), kDieWithParent);
  if (!started) throw std::runtime_error(started.error());
  // The child has its own copies of in[0] and out[1], so the parent's go now. With out[1] still
  // open here, a service that ended early would never show as end of file.
  const pid_t pid = *started;
  ::close(in[0]);
  ::close(out[1]);
  Started s{pid, in[1], std::nullopt};
  std::string line;
  const auto deadline = wd::Clock::now() + 60s;
  while (wd::Clock::now() < deadline) {
    // Waiting in steps of 100 ms brings the loop back to its deadline even when the service writes
    // nothing.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // A read of 0 bytes means the service has closed its output, and `ready` stays none.
    if (::read(out[0], &c, 1) != 1) break;
    if (c == '\n') {
      // The first line decides: "ready {...}" leaves "{...}", since the prefix with its space is 6
      // characters long, and a different first line leaves `ready` none.
      if (line.starts_with("ready ")) s.ready = line.substr(6);
      break;
    }
    line += c;
  }
  ::close(out[0]);
  return s;
}

void end_service(pid_t& pid, int& stdin_fd) {
  // Closing its standard input is the one request to end that the service gets; after 15 s it is
  // killed. Both arguments are reset, so a second call, as from the destructor after a failed
  // start, does nothing.
  if (stdin_fd >= 0) ::close(stdin_fd);
  stdin_fd = -1;
  if (pid <= 0) return;
  const auto deadline = wd::Clock::now() + 15s;
  int status = 0;
  // waitpid gives 0 while the child runs; its pid once it is reaped, or -1 on an error, ends the
  // loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (wd::Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
}

}  // namespace

LauncherSession& LauncherSession::shared() {
  auto& slot = shared_slot();
  // A start that throws leaves the slot empty, so the next caller tries again.
  if (!slot) slot = start(Options{});
  return *slot;
}

void LauncherSession::end_shared() { shared_slot().reset(); }

std::unique_ptr<LauncherSession> LauncherSession::start(const Options& options) {
  // The session is owned before its parts start: when start_parts throws, the destructor still
  // ends whatever was already running.
  std::unique_ptr<LauncherSession> s(new LauncherSession());
  s->start_parts(options);
  return s;
}

void LauncherSession::start_parts(const Options& options) {
  state_dir_ = make_temp_dir("launcher-e2e");
  display_ = std::make_unique<wd::VirtualDisplay>(wd::VirtualDisplay::start());

  const fs::path service_log = state_dir_ / "service.log";
  program_ = options.program ? options.program->string() : std::string(kLauncher);
  // Where the service makes the launcher's HOME.
  if (options.settings) {
    // Written before the service and the launcher start, so that both find the file in place.
    const fs::path folder = state_dir_ / "service" / "home" / "config" / "net.zembrithal.launcher";
    fs::create_directories(folder);
    write_file(folder / "settings.json", *options.settings);
  }
  Started s = start_service(state_dir_ / "service", service_log, options.site_port, options.service_args);
  // Stored before `ready` is checked, because stop_service works on these members.
  service_pid_ = s.pid;
  service_stdin_ = s.stdin_fd;
  if (!s.ready) {
    // Ending the service first lets the message below include what it wrote up to its end.
    stop_service();
    throw std::runtime_error("the local test service did not start; it wrote:\n" + read_file(service_log));
  }
  auto parsed = json::parse(*s.ready);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("local service: unreadable ready line: " + *s.ready);
  service_ = std::move(*parsed);

  // launcher_home() looks into service_, so the ready line has to be parsed by now.
  auto changes = wd::display_environment(display_->name(), launcher_home());
  if (const json::Value* env = service_.find("env"); env != nullptr && env->as_object() != nullptr) {
    for (const auto& [name, value] : *env->as_object()) {
      // The service's values replace those of display_environment for the same name. A value that
      // is no string, such as null, becomes none, the mark for a name to remove.
      changes[name] = value.is_string() ? std::optional<std::string>(*value.as_string()) : std::nullopt;
    }
  }
  // dbus-run-session gives the private bus.
  changes["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  // Removed for the same reason as the bus address: nothing started here should reach the keyring
  // daemon of the surrounding desktop session.
  changes["GNOME_KEYRING_CONTROL"] = std::nullopt;
  // `sh -c` takes the first word after the script as $0, which is what the last word here is for.
  // The words that follow it become "$@", the command the script execs once the keyring answers.
  const std::vector<std::string> wrapper{"dbus-run-session", "--", "sh", "-c", std::string(kSecretServiceScript),
                                         "zb-e2e"};
  driver_ = std::make_unique<wd::Driver>(
      wd::Driver::start(wd::environment_with(changes), state_dir_ / "driver.log", wrapper));
  try {
    driver_->new_session(program_, {"--automation"});
  } catch (const std::exception& e) {
    // The log goes into the message now, because the destructor removes state_dir_ as the
    // exception leaves start().
    throw std::runtime_error(std::string(e.what()) + "\nthe driver and the launcher wrote:\n" +
                             read_file(state_dir_ / "driver.log"));
  }
}

void LauncherSession::stop_service() { end_service(service_pid_, service_stdin_); }

LauncherSession::~LauncherSession() {
  if (driver_) {
    // The list is taken while the driver is still there to be asked. kill_all then gives those
    // processes time to end by themselves before it kills them.
    std::vector<pid_t> started = driver_->processes();
    driver_->end_session();
    driver_.reset();
    kill_all(started);
  }
  end_retired_drivers();
  stop_service();
  // The display goes after the programs that draw on it, and the folder after the service that
  // logs into it.
  display_.reset();
  // With an error_code remove_all reports a failure without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  if (!state_dir_.empty()) fs::remove_all(state_dir_, ec);
}

fs::path LauncherSession::launcher_home() const {
  if (const json::Value* env = service_.find("env")) {
    if (const json::Value* home = env->find("HOME"); home != nullptr && home->is_string()) return *home->as_string();
  }
  // The same home folder in which start_parts puts settings.json, used when the service's "env"
  // has no HOME string.
  return state_dir_ / "service" / "home";
}

const std::string& LauncherSession::display() const { return display_->name(); }

json::Value LauncherSession::execute(std::string_view script, std::string_view args) {
  return driver_->execute(script, args);
}

json::Value LauncherSession::execute_async(std::string_view script, std::string_view args) {
  return driver_->execute_async(script, args);
}

void LauncherSession::wait_until(std::string_view script, std::chrono::milliseconds deadline) {
  const auto until = wd::Clock::now() + deadline;
  std::string last;
  for (;;) {
    try {
      const json::Value v = driver_->execute(script);
      // The script must return the boolean true; a merely truthy answer such as 1 or "yes" keeps
      // the loop going.
      if (v == json::Value(true)) return;
      last = wd::compact(v);
    } catch (const std::exception& e) {
      // A page in the middle of loading cannot run scripts yet.
      last = e.what();
    }
    if (wd::Clock::now() >= until) {
      // FAIL() records a fatal failure and leaves this function, but the calling test runs on
      // unless it checks for that itself. The script has run at least once by then, even with a
      // deadline of zero.
      FAIL() << "the page never got to: " << script << "\nlast answer: " << last;
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string LauncherSession::invoke(std::string_view cmd, std::string_view args_js) {
  // `args_js` is pasted in as JavaScript source, while `cmd` travels as arguments[0] and WebDriver
  // adds its callback as the last argument. A command that resolves to {"a":1} comes back as the
  // text resolved:{"a":1}; a refused one starts with "rejected:", so a test can compare it without
  // catching an exception.
  const std::string script = "const done = arguments[arguments.length - 1];\n"
                             "window.__ZB__.invoke(arguments[0], " +
                             std::string(args_js) +
                             ").then((v) => done('resolved:' + JSON.stringify(v)),"
                             " (e) => done('rejected:' + JSON.stringify(e)));";
  json::Writer args;
  args.begin_array().string(cmd).end_array();
  return wd::Driver::string_of(driver_->execute_async(script, std::move(args).take()));
}

std::string LauncherSession::screenshot(std::string_view name) {
  // From the X server: the driver's own screenshot hangs while WebKit's
  // DMA-BUF renderer is off, as the launcher keeps it. Two frames on, the
  // page has painted its latest change; a page that keeps changing (a
  // download) is taken as it is within the second.
  const auto window = x11::wait_for_window(display(), launcher_pid(), 20s);
  if (!window) throw std::runtime_error("the launcher has no window to take a picture of");
  driver_->execute_async(wd::kTwoFrames);
  std::string png = x11::settled_window_png(display(), *window, 1s);
  // Pictures go below the build folder because state_dir_ is removed with the session.
  const fs::path dir = binary_dir() / "test-artefacts";
  fs::create_directories(dir);
  write_file(dir / (std::string(name) + ".png"), png);
  return png;
}

std::string LauncherSession::log() const {
  // The files are read from state_dir_, so a test has to ask for the log while the session is
  // alive.
  std::string text = "--- driver and launcher:\n" + read_file(state_dir_ / "driver.log");
  text += "--- local service:\n" + read_file(state_dir_ / "service.log");
  for (const char* server : {"account.err", "site.err"}) {
    text += std::string("--- ") + server + ":\n" + read_file(state_dir_ / "service" / "logs" / server);
  }
  return text;
}

// Connects a new driver to the launcher that is already running, for use after its page has ended
// and taken the WebDriver session along. It waits for the old session to be gone, reads the
// automation address from the launcher's own environment, and opens a session there.
void LauncherSession::reattach() {
  const pid_t launcher = launcher_pid();
  // The old session reads as invalid once WebKit has ended it.
  const auto deadline = wd::Clock::now() + 20s;
  for (;;) {
    try {
      driver_->call("GET", "/url");
    } catch (const std::exception& e) {
      // A normal answer or a different error means asking again until the deadline; this error
      // code is how WebDriver names a session that no longer exists.
      if (std::string_view(e.what()).find("invalid session id") != std::string_view::npos) break;
    }
    if (wd::Clock::now() >= deadline) throw std::runtime_error("the driver kept its session after the page's end");
    std::this_thread::sleep_for(20ms);
  }
  const auto target = wd::environment_of(launcher, "WEBKIT_INSPECTOR_SERVER");
  if (!target) throw std::runtime_error("the launcher has no automation address");
  auto attached = std::make_unique<wd::Driver>(
      wd::Driver::attach(*target, launcher, wd::environment_with({}), state_dir_ / "driver-attached.log"));
  attached->new_session(program_, {"--automation"});
  // The swap comes after new_session, so a failure up to there leaves driver_ as it was. The old
  // driver is kept, not ended, because the launcher still in use was started through it.
  retired_drivers_.push_back(std::move(driver_));
  driver_ = std::move(attached);
}

void LauncherSession::end_retired_drivers() {
  // As in the destructor, each list of processes is taken before reset() ends the driver that
  // knows them.
  for (auto& d : retired_drivers_) {
    std::vector<pid_t> started = d->processes();
    d.reset();
    kill_all(started);
  }
  retired_drivers_.clear();
}

}  // namespace zb::testing
