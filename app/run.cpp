#include "app/run.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/startup.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kStartFailed = "error while running the Zembrithal launcher: {}";
constexpr std::string_view kNoWindowYet = "the launcher window is not built yet";

// Until the window shell exists: events and the picker have no page to reach.
class NoWindow : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::optional<std::filesystem::path> pick_folder(const FolderPick&) override { return std::nullopt; }
  void exit(int) override {}
};

}  // namespace

int run() {
  auto app = setup_app(std::make_shared<NoWindow>());
  if (!app) {
    fmt::print(stderr, fmt::runtime(kStartFailed), app.error());
    fmt::print(stderr, "\n");
    return 101;
  }
  fmt::print(stderr, "{}\n", kNoWindowYet);
  return 1;
}

}  // namespace zb::app
