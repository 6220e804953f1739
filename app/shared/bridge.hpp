#pragma once
// What the command bridge carries between the page and the commands: one
// answer per call (a JSON reply, an ApiError, or a plain-text rejection made
// by the bridge itself), and what a command may ask of the application: send
// an event, show the folder picker, end the application.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/shared/api_error.hpp"

namespace zb::app {

// A plain-text rejection: "Command play2 not found", an argument error, a
// broken lock's name, "path contains invalid UTF-8 characters".
struct Rejection {
  std::string text;
  bool operator==(const Rejection&) const = default;
};

// The JSON text of a reply ("null" for none), or an error.
using Answer = std::variant<std::string, ApiError, Rejection>;

// Takes exactly one answer; a responder dropped unanswered answers nothing.
class Responder {
 public:
  using Deliver = std::function<void(Answer)>;
  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void answer(Answer a) {
    if (auto d = std::exchange(deliver_, nullptr)) d(std::move(a));
  }
  void reply(std::string json) { answer(std::move(json)); }
  void fail(ApiError e) { answer(std::move(e)); }
  void reject(std::string text) { answer(Rejection{std::move(text)}); }

 private:
  Deliver deliver_;
};

struct FolderPick {
  std::string title;
  void* window = nullptr;  // the calling window, when known
  std::optional<std::filesystem::path> start_folder;
};

// The application as commands see it; the window shell implements it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to the page; failures are ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Blocks the calling task until the player answers; none when cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const FolderPick& pick) = 0;
  // Ends the application with this exit code, the orderly way.
  virtual void exit(int code) = 0;
};

}  // namespace zb::app
