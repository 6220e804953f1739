#pragma once
// An App for command tests: state over temporary folders, a fake window that
// records what commands ask of it, and calls answered through futures.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dispatcher.hpp"
#include "app/shared/app.hpp"
#include "app/shared/settings.hpp"

namespace zb::testing {

class FakeWindow : public zb::app::AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lk(m_);
    events.emplace_back(event, std::move(payload));
  }
  std::optional<std::filesystem::path> pick_folder(const zb::app::FolderPick& pick) override {
    std::lock_guard lk(m_);
    picks.push_back(pick);
    return picker_answer;
  }
  void exit(int code) override {
    std::lock_guard lk(m_);
    exit_codes.push_back(code);
  }

  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<zb::app::FolderPick> picks;
  std::vector<int> exit_codes;
  std::optional<std::filesystem::path> picker_answer;
};

// An answer as one text: the reply's JSON, "error {...}" with the page's
// error object, or "rejected ..." with the bridge's text.
std::string answer_text(const zb::app::Answer& answer);

struct TestApp {
  // Settings in `root`/config/settings.json, the default install folder below
  // `root`/local, an account-service URL that is never reached.
  explicit TestApp(const std::filesystem::path& root);
  // The same over the account service at `api_url` (build the client's CA
  // trust first, see trusting_client), remembering sign-ins under
  // `credential_service`.
  TestApp(const std::filesystem::path& root, std::string_view api_url, std::string credential_service);

  zb::app::App& operator*() { return *app; }

  // Dispatches and waits for the one answer (60 s at most); none when the
  // name is no command.
  std::optional<zb::app::Answer> call(std::string_view name, std::string_view args_json = "{}");
  // Dispatches without waiting for the answer. REQUIRES: `name` is a command.
  std::future<zb::app::Answer> start(std::string_view name, std::string_view args_json = "{}");

  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::unique_ptr<zb::app::App> app;
  zb::app::Settings defaults;
};

}  // namespace zb::testing
