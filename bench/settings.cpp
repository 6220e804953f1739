// The launcher's back end over a large settings file, each figure beside the
// same over a small one from the same run. Prints figures only.
//
//   bench_settings [--mib N] [--no-uninstall] [--window-runs N]
//
// For a settings file of three previous folders and one of about N MiB
// (default 100) of them, in the layout the launcher writes, it prints the
// time and the peak resident memory of the process for the start (the
// back end's setup: reading the file, the state), then for the page's first
// `overview`, a `save_settings` that changes the channel, and an
// `uninstall_game` that goes through every folder (none of them exists) and
// forgets them all. Each file is measured in a process of its own; the peak
// is reset before each step, so a step's figure is the most the process
// held during it, what it held before included.
//
// Then the whole launcher over each file, with its window on an Xvfb of its
// own, driven by WebKitWebDriver (default 3 runs of each, interleaved): the
// time from asking for the session to the page's game view, which the page
// shows once it has the first `overview`, and the peak resident memory
// (VmHWM) of the launcher's process and of its web process at that moment;
// the best of the runs of each file. 0 runs leave this part out.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/dispatcher.hpp"
#include "app/core/startup.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/webdriver.hpp"
#include "bench/measure.hpp"

namespace {

using zb::bench::best_seconds;
using zb::bench::number_after;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoWindow : public zb::app::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::optional<fs::path> pick_folder(const zb::app::FolderPick&) override { return std::nullopt; }
  void exit(int) override {}
};

// The settings text the launcher would write for `folders` previous folders.
std::string settings_text(const fs::path& install_dir, std::size_t folders) {
  std::string text = fmt::format(
      "{{\n  \"api_url\": \"http://127.0.0.1:9/api/v1\",\n  \"channel\": \"live\",\n  \"install_dir\": \"{}\",\n"
      "  \"previous_install_dirs\": [",
      install_dir.string());
  text.reserve(folders * 33 + 256);
  for (std::size_t i = 0; i < folders; ++i) {
    text += fmt::format("{}\n    \"/nonexistent/prev/{:07}\"", i > 0 ? "," : "", i);
  }
  text += folders > 0 ? "\n  ]\n}" : "]\n}";
  return text;
}

// VmHWM of a process, in MiB; -1 when it cannot be read.
double peak_mib(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// From here on the peak is what the process holds now.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Figure {
  double seconds = 0;
  double mib = 0;
};

template <class F>
Figure measure(F&& step) {
  reset_peak();
  const auto start = Clock::now();
  step();
  return {std::chrono::duration<double>(Clock::now() - start).count(), peak_mib()};
}

std::string call(zb::app::App& app, std::string_view name, std::string_view args) {
  auto promise = std::make_shared<std::promise<zb::app::Answer>>();
  auto answered = promise->get_future();
  zb::app::Call c{std::string(name), std::string(args), nullptr,
                  zb::app::Responder([promise](zb::app::Answer a) { promise->set_value(std::move(a)); })};
  if (!zb::app::dispatch(app, std::move(c))) return "not a command";
  const std::string text = zb::testing::answer_text(answered.get());
  return text.size() > 200 ? text.substr(0, 200) + "…" : text;
}

// One file's steps, in this process; prints its line.
int run_steps(const fs::path& root, std::string_view label, bool uninstall) {
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  const fs::path game = root / "game";

  std::unique_ptr<zb::app::App> app;
  const Figure start = measure([&] {
    auto made = zb::app::setup_app(std::make_shared<NoWindow>());
    if (!made) {
      fmt::print(stderr, "bench_settings: the start failed: {}\n", made.error());
      std::exit(1);
    }
    app = std::move(*made);
  });
  std::string answer;
  const Figure overview = measure([&] { answer = call(*app, "overview", "{}"); });
  if (answer.starts_with("error") || answer.starts_with("rejected")) fmt::print(stderr, "overview: {}\n", answer);
  const Figure save = measure([&] {
    answer = call(*app, "save_settings", fmt::format(R"({{"installDir":"{}","channel":"beta"}})", game.string()));
  });
  if (answer.starts_with("error") || answer.starts_with("rejected")) fmt::print(stderr, "save_settings: {}\n", answer);
  std::optional<Figure> removal;
  if (uninstall) {
    removal = measure([&] { answer = call(*app, "uninstall_game", "{}"); });
    if (answer.starts_with("error") || answer.starts_with("rejected")) {
      fmt::print(stderr, "uninstall_game: {}\n", answer);
    }
  }
  const auto cell = [](const Figure& f) { return fmt::format("{:8.2f} s {:7.0f} MiB", f.seconds, f.mib); };
  fmt::print("{:<34} {}  {}  {}  {}\n", label, cell(start), cell(overview), cell(save),
             removal ? cell(*removal) : std::string("       (not run)"));
  std::fflush(stdout);
  app.reset();
  return 0;
}

namespace wd = zb::testing::webdriver;

struct WindowFigure {
  double seconds = 0;
  double launcher_mib = 0;
  double web_mib = 0;
};

// The launcher over the settings below `home`, until its page shows the game
// view; none when it never does.
std::optional<WindowFigure> window_run(const std::string& display, const fs::path& home) {
  const fs::path log = home / "driver.log";
  wd::Driver driver = wd::Driver::start(wd::environment_with(wd::display_environment(display, home)), log);
  const auto start = Clock::now();
  std::optional<WindowFigure> figure;
  try {
    driver.new_session(ZB_LAUNCHER, {"--automation"});
    const auto deadline = start + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
      if (driver.execute("return !document.getElementById('game-view').hidden;") == wd::json::Value(true)) {
        figure = WindowFigure{std::chrono::duration<double>(Clock::now() - start).count(), 0, 0};
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (figure) {
      figure->launcher_mib = peak_mib(std::to_string(driver.program_pid()));
      for (pid_t web : wd::web_processes(driver.program_pid())) {
        figure->web_mib = std::max(figure->web_mib, peak_mib(std::to_string(web)));
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_settings: the window did not start: {}\n{}\n", e.what(), wd::log_text(log));
  }
  const std::vector<pid_t> started = driver.processes();
  driver.end_session();
  for (pid_t p : started) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (wd::running(p) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (wd::running(p)) ::kill(p, SIGKILL);
  }
  return figure;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 100;
  bool uninstall = true;
  int window_runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<long> value;
    if (arg == "--mib" && (value = number_after(i, argc, argv))) {
      mib = static_cast<std::size_t>(*value);
    } else if (arg == "--no-uninstall") {
      uninstall = false;
    } else if (arg == "--window-runs" && i + 1 < argc && std::string_view(argv[i + 1]) == "0") {
      window_runs = 0;
      ++i;
    } else if (arg == "--window-runs" && (value = number_after(i, argc, argv))) {
      window_runs = static_cast<int>(*value);
    } else {
      fmt::print(stderr, "usage: bench_settings [--mib N] [--no-uninstall] [--window-runs N]\n");
      return 2;
    }
  }

  const fs::path root = zb::testing::make_temp_dir("bench-settings");
  fmt::print("{:<34} {:<22}  {:<22}  {:<22}  {}\n", "settings file", "start", "overview", "save_settings",
             "uninstall_game");
  std::fflush(stdout);
  // 33 bytes a folder in the launcher's own layout.
  struct File {
    fs::path home;
    std::string text;
    std::string label;
    std::optional<WindowFigure> best;
    int missed = 0;
  };
  std::vector<File> files;
  for (const std::size_t folders : {std::size_t{3}, (mib << 20) / 33}) {
    File f{root / std::to_string(folders), settings_text(root / std::to_string(folders) / "game", folders), {}, {}, 0};
    f.label = fmt::format("{:.1f} MiB, {} folders", static_cast<double>(f.text.size()) / (1 << 20), folders);
    files.push_back(std::move(f));
  }
  // The file as the launcher left it is not the one it started with: each
  // run starts from the text anew.
  const auto put_in_place = [](const File& f) {
    const fs::path file = f.home / "config" / zb::app::kAppIdentifier / "settings.json";
    fs::remove_all(f.home);
    fs::create_directories(file.parent_path());
    fs::create_directories(f.home / "game");
    zb::testing::write_file(file, f.text);
  };
  for (const File& f : files) {
    put_in_place(f);
    // A process of its own, so that nothing of the other file's run counts.
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(run_steps(f.home, f.label, uninstall));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "bench_settings: {} failed\n", f.label);
  }

  if (window_runs > 0) {
    const auto display = wd::VirtualDisplay::start();
    fmt::print("\nthe launcher's window until the page shows the first overview ({} runs each, interleaved; "
               "peak resident memory)\n",
               window_runs);
    for (int run = 0; run < window_runs; ++run) {
      for (std::size_t k = 0; k < files.size(); ++k) {
        // Alternate which file goes first, so neither always meets a warm cache.
        File& f = files[(k + static_cast<std::size_t>(run)) % files.size()];
        put_in_place(f);
        const auto got = window_run(display.name(), f.home);
        if (!got) {
          ++f.missed;
          fmt::print("  run {}  {:<34} never showed the game view\n", run + 1, f.label);
          continue;
        }
        fmt::print("  run {}  {:<34} {:7.2f} s  launcher {:6.0f} MiB  web process {:6.0f} MiB\n", run + 1, f.label,
                   got->seconds, got->launcher_mib, got->web_mib);
        std::fflush(stdout);
        if (!f.best) {
          f.best = got;
        } else {
          f.best->seconds = std::min(f.best->seconds, got->seconds);
          f.best->launcher_mib = std::min(f.best->launcher_mib, got->launcher_mib);
          f.best->web_mib = std::min(f.best->web_mib, got->web_mib);
        }
      }
    }
    fmt::print("{:<34} {:>16} {:>16} {:>16}\n", "best of each", "to the game view", "launcher peak",
               "web process peak");
    for (const File& f : files) {
      if (!f.best) {
        fmt::print("{:<34} {:>16}\n", f.label, "never shown");
        continue;
      }
      fmt::print("{:<34} {:14.2f} s {:12.0f} MiB {:12.0f} MiB{}\n", f.label, f.best->seconds, f.best->launcher_mib,
                 f.best->web_mib, f.missed > 0 ? "  (some runs never showed it)" : "");
    }
  }
  fs::remove_all(root);
  return 0;
}
