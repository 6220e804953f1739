#pragma once
// The application shell: one GTK window with a WebKitGTK view that shows the
// page from embedded files under the launcher's own origin, the command
// bridge between the page and the back end, and events to the page.
//
// Guarantees:
// - The page is served only from `lookup_asset`, under the origin
//   "zb://localhost", with the content security policy (completed with the
//   page's hashes) as the header of every HTML response.
// - The view never leaves that origin: other navigations, new windows and
//   dropped files are refused.
// - A call from the page's own origin, made through `window.__ZB__` in the
//   top frame of the window "main", reaches the command handler with the
//   JSON text of its arguments. A call from any other origin or frame, and
//   every name of the shell's own "plugin:" operations (the page may use
//   none of them; listening to events needs no call), is refused with
//   "Command {} not allowed by ACL". Replies and events carry JSON text, so
//   key order holds.
// - Every WebKit and GTK call happens on the GTK main thread; replies,
//   events and quit may be handed over from any thread, also after the page
//   they were meant for is gone (they are then dropped).
// - When the page's web process ends (a crash, WebKit's memory limit, a
//   kill), the start page is loaded again in a new one and one line naming
//   WebKit's reason goes to standard error. From the third end within a
//   minute on, the load waits a few seconds first, longer with each end.
//   From that end until the new page has loaded, a placeholder with a short
//   text covers the view, so that no frozen frame looks clickable. An event
//   sent while no page runs is dropped, not kept for the next.
// - The answer to a call of an earlier page (one loaded again since, or
//   whose web process ended) is kept until a later page takes it, and goes
//   to it as the event kEarlierPageAnswerEvent: {"cmd", "reply"} with the
//   reply's JSON, or {"cmd", "error"} with the rejection's (an error record,
//   or a text). It is offered to a page once that page has made a call (so
//   its script runs and listens), and again with each later call and each
//   later page until a listener of that event took it. A call dropped
//   unanswered sends nothing. At most kKeptEarlierAnswers wait; beyond that
//   the oldest goes.
// - The answer to a call that `kept_until_shown` names (the end of a run)
//   is kept so, whichever page asked, also the page of now: it is offered
//   to every page loaded after the one that has it, as its answer or as an
//   offer it took, until a page that has it calls the bridge's shown().
//   So the next page shows it whether that page's web process ended before
//   the answer or after it.
// - Once the window is mapped, the line "the window is open" goes to
//   standard error, once per run.
// - The view shows `background` wherever the page has not painted (before
//   its first frame, behind the placeholder); it has no browser menu: a
//   right click offers only the editing actions of a text field or of
//   selected text, and elsewhere nothing.
// - Automation (WebKitWebDriver) is possible only when `automation` is set;
//   developer tools likewise. Each automation session gets the window once;
//   WebKit ends a session when the page's web process dies, and the next
//   one gets the window again.
// Not guaranteed: anything kept by the web view between runs (its data is
// held in memory only), delivery of an event emitted before the page's
// listeners exist, or an answer that `kept_until_shown` does not name handed
// to a page whose web process has died in the moment before WebKit reports
// that end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zb::platform {

inline constexpr std::string_view kEarlierPageAnswerEvent = "earlier-page-answer";
inline constexpr std::size_t kKeptEarlierAnswers = 16;
// The placeholder's text while the page is loaded again.
inline constexpr std::string_view kReloadingText = "Reloading…";

struct ShellWindow {
  std::string label = "main";
  std::string title;
  std::string start_page = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  // CSS colours ("#07050a"): what the window shows where the page has not
  // painted, and the placeholder's text. Empty: the toolkit's own.
  std::string background;
  std::string foreground;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, RGBA
};

// One answer to a page call: a JSON reply (the promise resolves with its
// parsed value), or a rejection (the promise rejects with the parsed error
// record, or with the plain text as a string). One dropped unanswered
// rejects the call with "command {} ended without an answer".
class ShellReply {
 public:
  virtual ~ShellReply() = default;
  // Callable from any thread; only the first answer counts.
  virtual void resolve_json(std::string json) = 0;
  virtual void reject_json(std::string json) = 0;  // {"code","message"}
  virtual void reject_text(std::string text) = 0;  // a plain-text rejection
};

struct ShellConfig {
  ShellWindow window;
  // The policy without hashes; the shell adds policy_hashes(path) to its
  // script directive for every HTML page it serves.
  std::string content_security_policy;
  std::optional<RgbaImage> icon;
  // The program name GTK gives the window's class, matched by the desktop
  // entry; empty leaves GTK's default.
  std::string application_id;
  bool automation = false;
  // The plain bytes of a packed page file by its key ("/index.html"); none
  // when there is no such file.
  std::function<std::optional<std::string>(std::string_view key)> lookup_asset;
  std::function<std::vector<std::string>(std::string_view key)> policy_hashes;
  // A launcher command from the page: true when handled (it then answers
  // through the reply, now or later from any thread); false for a name that
  // is no command, which the shell refuses with command_not_found(name).
  std::function<bool(std::string name, std::string args_json, void* window, std::shared_ptr<ShellReply> reply)>
      on_command;
  // The commands whose answers the page shows as the end of a run, kept
  // until a page says it has shown them; none when empty.
  std::function<bool(std::string_view name)> kept_until_shown;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends {event, payload} to the page's listeners; from any thread;
  // failures are ignored.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // Ends the event loop; run() then returns this code. From any thread.
  virtual void quit(int exit_code) = 0;
  // The GtkWindow* of "main" (for the folder picker's parent); null before
  // the window exists and after it is gone. From any thread.
  virtual void* native_window() const = 0;
};

// "Command {} not found": the shell's rejection of a name `on_command` did
// not handle.
std::string command_not_found(std::string_view name);

// Initialises GTK, creates the window, calls `setup` once on the main thread
// before the window is shown and before the page gets a file or makes a
// call (its web process may already be starting), then runs the event loop
// until the window closes (0) or quit() is called (its code). The error is
// the text of a start that failed: no display, or the text `setup` gave; the
// window is then never shown and the caller reports it in its own words.
// The Shell handed to `setup` stays usable for the rest of the process.
// REQUIRES: called once, on the process's main thread.
zb::Result<int, std::string> run_shell(ShellConfig config,
                                       const std::function<std::optional<std::string>(Shell&)>& setup);

}  // namespace zb::platform
