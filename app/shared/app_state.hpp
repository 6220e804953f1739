#pragma once
// The state every command shares, made once by the start-up and alive until
// the process ends. Blocking locks are held only to copy or change a value;
// the session lock may be held across the account-service calls of one
// command; "oauth lock" is always taken before "signup lock".
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/bridge.hpp"
#include "app/shared/session.hpp"
#include "app/shared/settings.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "common/task_sync.hpp"

namespace zb::app {

enum class OauthProvider { discord, steam };

struct OauthAttempt {
  std::uint64_t id = 0;
  common::SignalSender cancel;  // set (or dropped) to end the attempt's wait
};

struct OauthSlot {
  std::optional<OauthAttempt> current;
  std::uint64_t next_id = 0;
};

// The time limits of a Discord/Steam sign-in attempt.
struct OauthTimings {
  // From opening the loopback listener to the first usable callback.
  common::Duration sign_in_limit = std::chrono::seconds(300);
  // For reading one loopback connection's request head, all reads together.
  common::Duration connection_read_limit = std::chrono::seconds(10);
  // After a failed accept, so that a lasting failure is no busy loop.
  common::Duration accept_pause = std::chrono::milliseconds(50);
};

struct PendingSignup {
  std::string signup_code;
  std::string code_verifier;
  OauthProvider provider = OauthProvider::discord;
};

struct AppState {
  AppState(std::filesystem::path settings_path, std::filesystem::path game_data_dir, common::HttpClient http,
           Settings settings, Session session, std::vector<std::string> manifest_keys)
      : settings_path(std::move(settings_path)),
        game_data_dir(std::move(game_data_dir)),
        http(std::move(http)),
        settings("settings lock", std::move(settings)),
        session(std::move(session)),
        manifest_keys(std::move(manifest_keys)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path settings_path;
  const std::filesystem::path game_data_dir;
  const common::HttpClient http;
  const std::shared_ptr<std::atomic<bool>> game_running = std::make_shared<std::atomic<bool>>(false);
  common::NamedMutex<Settings> settings;
  common::AsyncMutex<Session> session;
  // The update slot: the cancel flag of the running patch or game uninstall.
  common::NamedMutex<std::optional<common::CancelFlag>> patching{"patching lock"};
  common::NamedMutex<OauthSlot> oauth{"oauth lock"};
  common::NamedMutex<std::optional<PendingSignup>> signup{"signup lock"};
  // Read by every sign-in attempt; only tests change it, before any command runs.
  OauthTimings oauth_timings;
  // The key lines trusted to sign release manifests; only tests change it,
  // before any command runs.
  std::vector<std::string> manifest_keys;
  // Called by play once its own checks have passed, before it asks for the
  // session lock; only tests set it (to hold a starting play there), before
  // any command runs.
  std::function<void()> play_checked;
};

// Copies the value under its lock. A broken lock (an earlier holder failed
// while holding it) ends the command that finds it, with the lock's name as
// its text.
template <class T>
zb::Result<T, Rejection> copy_locked(common::NamedMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::unexpected(Rejection{std::string(mutex.name())});
  return **guard;
}

}  // namespace zb::app
