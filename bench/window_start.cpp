// The launcher's window against a bare WebKitGTK window (bench/window_bare)
// showing an empty page, in the same run on one Xvfb display: the time from
// starting the program to the page's first frame on the screen, and the
// memory (PSS) of the program with all its processes (the web and network
// processes) once the page shows.
//
//   bench_window_start [RUNS]      (default 5 runs of each, interleaved)
//
// The first frame is seen from outside, the same way for both: Xvfb runs
// with a white root window, GTK's window and an unpainted view are light,
// and both pages are dark, so the moment most points of the window's area
// turn dark is the first frame of the page. The launcher runs offline (its
// account service at a closed loopback port) with folders of its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = zb::testing::webdriver;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280, kScreenHeight = 1024;
constexpr int kWidth = 960, kHeight = 600;
constexpr double kAimPssMb = 250.0;

struct Sample {
  std::optional<double> first_frame_ms;
  double pss_mb = 0;
};

// The share of a 7 x 7 grid over the centred window's area that is dark.
double dark_share(Display* d) {
  const Window root = DefaultRootWindow(d);
  const int x0 = (kScreenWidth - kWidth) / 2, y0 = (kScreenHeight - kHeight) / 2;
  int dark = 0, total = 0;
  for (int i = 1; i <= 7; ++i) {
    for (int j = 1; j <= 7; ++j) {
      XImage* image = XGetImage(d, root, x0 + kWidth * i / 8, y0 + kHeight * j / 8, 1, 1, AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      const unsigned long pixel = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      const unsigned r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
      ++total;
      if (r + g + b < 3 * 110) ++dark;
    }
  }
  return total == 0 ? 0.0 : static_cast<double>(dark) / total;
}

// kB of "Pss:" in /proc/PID/smaps_rollup.
double pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return 0;
}

Sample run_once(const std::string& program, const std::map<std::string, std::optional<std::string>>& extra_env,
                const std::string& display_name, const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home / "config" / "net.zembrithal.launcher");
  std::ofstream(home / "config" / "net.zembrithal.launcher" / "settings.json")
      << R"({"api_url":"https://127.0.0.1:9/api/v1"})" << "\n";
  auto env = wd::display_environment(display_name, home);
  for (const auto& [name, value] : extra_env) env[name] = value;
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open " + display_name);

  const std::vector<std::string> argv{program};
  const auto start = Clock::now();
  auto child = wd::Child::spawn(argv, wd::environment_with(env), home / "output.log");
  Sample s;
  while (Clock::now() - start < 30s) {
    if (dark_share(d) >= 0.6) {
      s.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (child.wait_for(0ms)) break;
    std::this_thread::sleep_for(2ms);
  }
  XCloseDisplay(d);
  // Memory once the page has settled.
  std::this_thread::sleep_for(2s);
  std::vector<pid_t> all = wd::descendants(child.pid());
  all.insert(all.begin(), child.pid());
  double kb = 0;
  for (pid_t p : all) kb += pss_kb(p);
  s.pss_mb = kb / 1024.0;
  child.stop();
  for (pid_t p : all) {
    const auto until = Clock::now() + 5s;
    while (wd::running(p) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (wd::running(p)) ::kill(p, SIGKILL);
  }
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Series {
  std::string name;
  std::string program;
  std::map<std::string, std::optional<std::string>> env;
  std::vector<double> frames, pss;
  int missed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto display = wd::VirtualDisplay::start("1280x1024x24", {"-wr"});
  const fs::path scratch = fs::temp_directory_path() / ("bench-window-" + std::to_string(::getpid()));
  // The launcher turns WebKit's DMA-BUF renderer off for itself; the bare
  // window is measured with WebKit's defaults and with that same setting.
  const std::map<std::string, std::optional<std::string>> defaults{{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt}};
  const std::map<std::string, std::optional<std::string>> no_dmabuf{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  std::vector<Series> series{{"bare window (defaults)", ZB_BARE_WINDOW, defaults, {}, {}, 0},
                             {"bare window (no DMA-BUF)", ZB_BARE_WINDOW, no_dmabuf, {}, {}, 0},
                             {"zembrithal-launcher", ZB_LAUNCHER, defaults, {}, {}, 0}};
  std::printf("window start: %d runs each, interleaved, on Xvfb %s\n", runs, display.name().c_str());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < series.size(); ++k) {
      // Alternate which program goes first, so neither always meets a warm cache.
      auto& s = series[(k + static_cast<std::size_t>(i)) % series.size()];
      const Sample got = run_once(s.program, s.env, display.name(), scratch / "home");
      if (got.first_frame_ms) {
        s.frames.push_back(*got.first_frame_ms);
      } else {
        ++s.missed;
      }
      s.pss.push_back(got.pss_mb);
      std::printf("  run %d  %-26s first frame %8s ms   PSS %7.1f MB\n", i + 1, s.name.c_str(),
                  got.first_frame_ms ? std::to_string(static_cast<int>(*got.first_frame_ms)).c_str() : "never",
                  got.pss_mb);
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  std::printf("\n%-26s %22s %22s\n", "", "first frame (median)", "PSS all processes");
  for (const auto& s : series) {
    std::printf("%-26s %19.0f ms %19.1f MB%s\n", s.name.c_str(), median(s.frames), median(s.pss),
                s.missed ? "  (some runs never showed a frame)" : "");
  }
  const double launcher = median(series[2].frames);
  for (std::size_t k = 0; k < 2; ++k) {
    const double bare = median(series[k].frames);
    std::printf("launcher / %s first frame: %.2f (aim: no slower than the bare window)\n", series[k].name.c_str(),
                bare > 0 ? launcher / bare : 0.0);
  }
  std::printf("launcher PSS: %.1f MB (aim: at most %.0f MB for all processes)\n", median(series[2].pss), kAimPssMb);
  return 0;
}
