/*
 * Starts the windowed launcher and carries page calls between the shell and the commands. The
 * context is built first, on a thread with a large stack, and turned into the shell's
 * configuration; the shell's setup hook then makes the single App. From there a page call goes
 * through the command hook to the dispatcher, and its answer returns through a Responder wrapped
 * around the shell's reply. A failed start returns an exit code, while a normal end leaves the
 * process from inside the run function.
 */
#include "app/core/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/assets/assets.hpp"
#include "app/config/config.hpp"
#include "app/core/dispatcher.hpp"
#include "app/core/startup.hpp"
#include "common/error_line.hpp"
#include "platform/folder_picker.hpp"
#include "platform/shell.hpp"

namespace zb::app {

namespace {

constexpr std::string_view kStartFailed = "error while running the Zembrithal launcher: {}";
constexpr std::string_view kNoThread = "unable to create thread with 8MiB stack";
constexpr std::string_view kAutomationSwitch = "--automation";
// 8 << 20 is 8,388,608 bytes; the size is also spelled out in kNoThread, so change both together.
constexpr std::size_t kContextStack = std::size_t{8} << 20;
constexpr int kStartFailedCode = 101;

// Standard error may be closed or full; the exit code tells the outcome.
void print_line(std::string_view text) { common::write_error_line(text); }

// The application as the commands see it, over the window shell.
class ShellApp final : public AppHandle {
 public:
  explicit ShellApp(platform::Shell& shell) : shell_(shell) {}

  void emit(std::string_view event, std::string payload_json) override {
    shell_.emit(std::string(event), std::move(payload_json));
  }

  std::optional<std::filesystem::path> pick_folder(const FolderPick& pick) override {
    platform::FolderPickerRequest request;
    request.title = pick.title;
    // A call that brings no window of its own gets the shell's window as the dialog's parent.
    request.parent_window = pick.window != nullptr ? pick.window : shell_.native_window();
    request.start_folder = pick.start_folder;
    return platform::pick_folder(request);
  }

  void exit(int code) override { shell_.quit(code); }

 private:
  platform::Shell& shell_;
};

// The shell's answer to one page call, from whatever the command answered.
Responder responder_for(std::shared_ptr<platform::ShellReply> reply) {
  return Responder([reply = std::move(reply)](Answer answer) {
    if (auto* json = std::get_if<std::string>(&answer)) {
      reply->resolve_json(std::move(*json));
    } else if (auto* error = std::get_if<ApiError>(&answer)) {
      reply->reject_json(serialize_api_error(*error));
    } else {
      reply->reject_text(std::move(std::get<Rejection>(answer).text));
    }
  });
}

// app_context on a thread of its own with an 8 MiB stack, waited for.
std::optional<AppContext> build_context(const AssetTable& assets) {
  struct Job {
    const AssetTable* assets;
    std::optional<AppContext> context;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  pthread_t thread{};
  // The && chain stops at the first failure, so no thread is made with a stack of another size.
  // The attributes are destroyed on either outcome, and only a started thread is joined.
  const bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* data) -> void* {
                             auto* j = static_cast<Job*>(data);
                             j->context = app_context(*j->assets);
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::nullopt;
  // The thread writes into `job` on this stack frame, so the join must come before the result is
  // read or the function returns.
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

platform::ShellConfig shell_config(const AppContext& context, bool automation) {
  platform::ShellConfig config;
  config.window = context.config.window;
  config.content_security_policy = context.config.content_security_policy;
  config.icon = context.window_icon;
  config.application_id = context.config.identifier;
  config.automation = automation;
  // The lambdas outlive this function, so they copy the table's pointer instead of holding a
  // reference to `context`. The table itself must live as long as the shell uses them.
  const AssetTable* assets = context.assets;
  config.lookup_asset = [assets](std::string_view key) { return assets->lookup(key); };
  config.policy_hashes = [assets](std::string_view key) {
    std::vector<std::string> texts;
    for (const auto& hash : assets->policy_hashes(key)) {
      if (hash.kind == PolicyHashKind::script) texts.emplace_back(hash.text);
    }
    return texts;
  };
  return config;
}

}  // namespace

RunOptions run_options(const std::vector<std::string>& args) {
  RunOptions options;
  // Matches a whole argument at any position; "--automation=1" does not count.
  options.automation = std::find(args.begin(), args.end(), kAutomationSwitch) != args.end();
  return options;
}

int run(const RunOptions& options, const AssetTable& assets) {
  auto context = build_context(assets);
  if (!context) {
    print_line(kNoThread);
    return kStartFailedCode;
  }

  // Made by the setup hook before the page can call; kept until the process
  // ends, since commands may still run on other threads then.
  static std::unique_ptr<App> app;
  platform::ShellConfig config = shell_config(*context, options.automation);
  config.on_command = [](std::string name, std::string args_json, void* window,
                         std::shared_ptr<platform::ShellReply> reply) {
    // Without an App the call is reported as not taken, and its reply is left unanswered here.
    if (!app) return false;
    return dispatch(*app, Call{std::move(name), std::move(args_json), window, responder_for(std::move(reply))});
  };
  config.kept_until_shown = ends_a_run;

  const auto ended = platform::run_shell(std::move(config), [](platform::Shell& shell) -> std::optional<std::string> {
    auto made = setup_app(std::make_shared<ShellApp>(shell));
    // The returned text is the reason the start failed, and `app` stays empty; nullopt lets the
    // start go on.
    if (!made) return std::move(made.error());
    app = std::move(*made);
    return std::nullopt;
  });
  if (!ended) {
    print_line(fmt::format(fmt::runtime(kStartFailed), ended.error()));
    return kStartFailedCode;
  }
  // No shut-down of our own: a running patch or ping is cut off, nothing is
  // written or awaited on the way out.
  std::fflush(nullptr);
  // Skips static destructors, so `app` is not destroyed under commands still running on other
  // threads. It need not flush stdio either, hence the fflush just before.
  std::_Exit(*ended);
}

}  // namespace zb::app
