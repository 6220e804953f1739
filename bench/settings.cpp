// The launcher's back end over a large settings file, each figure beside the
// same over a small one from the same run. Prints figures only.
//
//   bench_settings [--mib N] [--no-uninstall]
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
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <fmt/format.h>

#include "app/core/dispatcher.hpp"
#include "app/core/startup.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/paths.hpp"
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

// VmHWM of this process, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 100;
  bool uninstall = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<long> value;
    if (arg == "--mib" && (value = number_after(i, argc, argv))) {
      mib = static_cast<std::size_t>(*value);
    } else if (arg == "--no-uninstall") {
      uninstall = false;
    } else {
      fmt::print(stderr, "usage: bench_settings [--mib N] [--no-uninstall]\n");
      return 2;
    }
  }

  const fs::path root = zb::testing::make_temp_dir("bench-settings");
  fmt::print("{:<34} {:<22}  {:<22}  {:<22}  {}\n", "settings file", "start", "overview", "save_settings",
             "uninstall_game");
  std::fflush(stdout);
  // 33 bytes a folder in the launcher's own layout.
  for (const std::size_t folders : {std::size_t{3}, (mib << 20) / 33}) {
    const fs::path here = root / std::to_string(folders);
    const fs::path file = here / "config" / zb::app::kAppIdentifier / "settings.json";
    fs::create_directories(file.parent_path());
    fs::create_directories(here / "game");
    {
      const std::string text = settings_text(here / "game", folders);
      zb::testing::write_file(file, text);
    }
    const std::string label =
        fmt::format("{:.1f} MiB, {} folders", static_cast<double>(fs::file_size(file)) / (1 << 20), folders);
    // A process of its own, so that nothing of the other file's run counts.
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(run_steps(here, label, uninstall));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print(stderr, "bench_settings: {} failed\n", label);
  }
  fs::remove_all(root);
  return 0;
}
