#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/error_line.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/asset_keys.hpp"
#include "platform/shell_bridge_script.hpp"
#include "platform/shell_content.hpp"
#include "platform/shell_reload_pace.hpp"

namespace zb::platform {
namespace {

constexpr std::string_view kScheme = "zb";
constexpr std::string_view kOrigin = "zb://localhost";
// The only window the page grant names.
constexpr std::string_view kGrantedWindow = "main";
// The shell's own operations; the page is granted none of them.
constexpr std::string_view kPluginPrefix = "plugin:";

constexpr std::string_view kNotAllowed = "Command {} not allowed by ACL";
constexpr std::string_view kNotFound = "Command {} not found";
constexpr std::string_view kNoAnswer = "command {} ended without an answer";
constexpr std::string_view kNoDisplay = "cannot open the display";
constexpr std::string_view kAssetNotFound = "asset not found: {}";
constexpr std::string_view kPageEnded = "the page's web process ended ({}); loading the page again";
constexpr std::string_view kPageEndedPause = "the page's web process ended ({}); loading the page again in {} s";
constexpr std::string_view kWindowOpen = "the window is open";
// Widget names the shell's style sheet knows.
constexpr std::string_view kWindowName = "zb-shell-window";
constexpr std::string_view kPlaceholderName = "zb-shell-placeholder";

// GObject references owned the RAII way.
template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

// True for a URI of the origin "zb://localhost" exactly: "zb" is no special
// scheme to WebKit, so its host keeps its case and a port or user part makes
// another origin.
bool has_own_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  if (!u.starts_with(kOrigin)) return false;
  if (u.size() == kOrigin.size()) return true;
  const char next = u[kOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Runs `task` on the thread of the default main context (the GTK thread),
// always later: g_main_context_invoke would run it on the calling thread
// whenever the context is free to acquire, which is true of any thread
// before the loop runs.
void on_main(std::function<void()> task) {
  using Task = std::function<void()>;
  auto owned = std::make_unique<Task>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)).reset(); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A string member of a message from the page, with every byte (a name may
// hold a NUL, and must not match a command then).
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object) || !jsc_value_object_has_property(object, name)) return std::nullopt;
  GRef<JSCValue> member(jsc_value_object_get_property(object, name));
  if (!member || !jsc_value_is_string(member.get())) return std::nullopt;
  Bytes bytes(jsc_value_to_string_as_bytes(member.get()));
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data == nullptr ? "" : data, size);
}

enum class AnswerKind { resolve, reject_json, reject_text, dropped };

// The answer to a call, kept for a later page: until a page takes it, or,
// for the ends of runs (ShellConfig::kept_until_shown), until a page that
// has it says it has shown it.
struct KeptAnswer {
  gsize id = 0;
  std::string payload;   // of kEarlierPageAnswerEvent
  bool offered = false;  // an offer to the page is on its way
  std::uint64_t offered_to = 0;
  bool until_shown = false;
  // The page that has it, as its answer or as an offer it took. Offered to
  // every later page, since that one may end before it could show it.
  std::optional<std::uint64_t> had_by;
};

// A call waiting for its answer; kept by the core, on the main thread.
struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;  // our reference
  JSCContext* js = nullptr;                   // our reference: where reply values are made
  std::string name;
  std::uint64_t page = 0;  // the page that made it
};

// Everything of the running shell; touched on the main thread only.
struct Core {
  ShellConfig config;
  std::string token;  // the secret of the injected script
  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> content;
  GtkWidget* window = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view = nullptr;
  GtkWidget* placeholder = nullptr;  // over the view while the page comes back
  std::string start_uri;
  ReloadPace reload_pace;
  guint reload_source = 0;  // the pending load after an end of the web process
  bool view_handed_to_automation = false;
  std::optional<int> exit_code;
  std::uint64_t next_call = 1;
  std::unordered_map<std::uint64_t, PendingCall> pending;
  // Raised with each new document in the view and with each end of its web
  // process: calls of an earlier page answer to a page that is gone.
  std::uint64_t page = 0;
  // The page of now has made a call, so its script runs and listens.
  bool page_called = false;
  std::deque<KeptAnswer> kept;
  gsize next_kept = 1;
};

Core* g_core = nullptr;                // main thread only
std::atomic<void*> g_window{nullptr};  // for native_window() on any thread

void release(PendingCall& call) {
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.js);
}

// The JSON text of a string, made by the page's own engine.
std::string quoted(JSCContext* js, std::string_view text) {
  Bytes bytes(g_bytes_new(text.data(), text.size()));
  GRef<JSCValue> value(jsc_value_new_string_from_bytes(js, bytes.get()));
  GText json(jsc_value_to_json(value.get(), 0));
  return json ? std::string(json.get()) : std::string("\"\"");
}

// Sends the event to the page; `done` learns whether a listener took it.
void dispatch_event(Core& core, const std::string& event, const std::string& payload, GAsyncReadyCallback done,
                    gpointer data) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "type", g_variant_new_string(std::string(kBridgeEventType).c_str()));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(core.view, kDispatchEventScript.data(),
                                                 static_cast<gssize>(kDispatchEventScript.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, done, data);
}

void emit_on_main(Core& core, const std::string& event, const std::string& payload) {
  if (core.view == nullptr) return;
  dispatch_event(core, event, payload, nullptr, nullptr);
}

void on_kept_offered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GRef<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (error != nullptr) g_error_free(error);
  const bool taken = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  if (g_core == nullptr) return;
  auto& kept = g_core->kept;
  const gsize id = GPOINTER_TO_SIZE(data);
  const auto it = std::find_if(kept.begin(), kept.end(), [id](const KeptAnswer& k) { return k.id == id; });
  if (it == kept.end()) return;
  // Not taken (no listener yet, or the page went meanwhile): offered again
  // with the next call of a page.
  it->offered = false;
  if (!taken) return;
  if (it->until_shown) {
    it->had_by = it->offered_to;
  } else {
    kept.erase(it);
  }
}

// Offers the kept answers to the page of now once it has made a call: before
// that its script may not listen yet, or there may be no page at all.
void offer_kept(Core& core) {
  if (core.view == nullptr || !core.page_called) return;
  for (KeptAnswer& kept : core.kept) {
    if (kept.offered || kept.had_by == core.page) continue;
    kept.offered = true;
    kept.offered_to = core.page;
    dispatch_event(core, std::string(kEarlierPageAnswerEvent), kept.payload, on_kept_offered,
                   GSIZE_TO_POINTER(kept.id));
  }
}

// A page that was loaded again while a command ran (a run, say) learns how
// it ended: the answer is kept for the page of now, or the next one, to take.
// The end of a run is kept even when it goes to the page that asked: that
// page may be about to end, before it shows it or while it shows it, and
// the next page shows it then.
void hand_on(Core& core, const PendingCall& call, AnswerKind kind, const std::string& text) {
  const bool until_shown = core.config.kept_until_shown && core.config.kept_until_shown(call.name);
  const bool to_this_page = call.page == core.page;
  if ((to_this_page && !until_shown) || kind == AnswerKind::dropped || !common::is_valid_utf8(call.name)) return;
  std::string payload = "{\"cmd\":";
  common::json::append_string(payload, call.name);
  payload += kind == AnswerKind::resolve ? ",\"reply\":" : ",\"error\":";
  if (kind == AnswerKind::reject_text) {
    if (!common::is_valid_utf8(text)) return;
    common::json::append_string(payload, text);
  } else {
    payload += text;
  }
  payload += '}';
  KeptAnswer kept;
  kept.id = core.next_kept++;
  kept.payload = std::move(payload);
  kept.until_shown = until_shown;
  if (to_this_page) kept.had_by = core.page;
  core.kept.push_back(std::move(kept));
  if (core.kept.size() > kKeptEarlierAnswers) core.kept.pop_front();
  offer_kept(core);
}

void finish_call(std::uint64_t id, AnswerKind kind, const std::string& text) {
  if (g_core == nullptr) return;
  const auto it = g_core->pending.find(id);
  if (it == g_core->pending.end()) return;
  PendingCall call = std::move(it->second);
  g_core->pending.erase(it);
  hand_on(*g_core, call, kind, text);
  switch (kind) {
    case AnswerKind::resolve: {
      Bytes bytes(g_bytes_new(text.data(), text.size()));
      GRef<JSCValue> value(jsc_value_new_string_from_bytes(call.js, bytes.get()));
      webkit_script_message_reply_return_value(call.reply, value.get());
      break;
    }
    case AnswerKind::reject_json:
      webkit_script_message_reply_return_error_message(call.reply, text.c_str());
      break;
    case AnswerKind::reject_text:
      webkit_script_message_reply_return_error_message(call.reply, quoted(call.js, text).c_str());
      break;
    case AnswerKind::dropped:
      webkit_script_message_reply_return_error_message(
          call.reply, quoted(call.js, fmt::format(fmt::runtime(kNoAnswer), call.name)).c_str());
      break;
  }
  release(call);
}

class Reply final : public ShellReply {
 public:
  explicit Reply(std::uint64_t id) : id_(id) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() override {
    if (!answered_.exchange(true)) {
      on_main([id = id_] { finish_call(id, AnswerKind::dropped, {}); });
    }
  }
  void resolve_json(std::string json) override { answer(AnswerKind::resolve, std::move(json)); }
  void reject_json(std::string json) override { answer(AnswerKind::reject_json, std::move(json)); }
  void reject_text(std::string text) override { answer(AnswerKind::reject_text, std::move(text)); }

 private:
  void answer(AnswerKind kind, std::string text) {
    if (answered_.exchange(true)) return;
    on_main([id = id_, kind, text = std::move(text)] { finish_call(id, kind, text); });
  }

  const std::uint64_t id_;
  std::atomic<bool> answered_{false};
};

// Holds no state of its own: it must stay callable from other threads for
// as long as the process runs, also after run_shell returned.
class ShellHandle final : public Shell {
 public:
  void emit(std::string event, std::string payload_json) override {
    on_main([event = std::move(event), payload = std::move(payload_json)] {
      if (g_core != nullptr) emit_on_main(*g_core, event, payload);
    });
  }

  void quit(int exit_code) override {
    on_main([exit_code] {
      if (g_core == nullptr) return;
      if (!g_core->exit_code) g_core->exit_code = exit_code;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void* native_window() const override { return g_window.load(); }
};

ShellHandle& shell_handle() {
  static ShellHandle handle;
  return handle;
}

// ---- the page's calls ----

bool granted(const Core& core, const std::optional<std::string>& token) {
  // The token is known only to the script injected into our top frame; the
  // origin is the view's at the time of the call.
  return token && *token == core.token && core.config.window.label == kGrantedWindow &&
         has_own_origin(webkit_web_view_get_uri(core.view));
}

// The page has shown the ends of runs it had and moved on from them.
void on_shown(Core& core) {
  std::erase_if(core.kept, [&core](const KeptAnswer& k) { return k.until_shown && k.had_by == core.page; });
}

gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
  Core& core = *static_cast<Core*>(data);
  const auto token = string_member(message, "token");
  if (jsc_value_is_object(message) && jsc_value_object_has_property(message, "shown")) {
    if (granted(core, token)) on_shown(core);
    GRef<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
    webkit_script_message_reply_return_value(reply, none.get());
    return TRUE;
  }
  const std::string name = string_member(message, "cmd").value_or("");
  auto args = string_member(message, "args");

  const std::uint64_t id = core.next_call++;
  core.pending.emplace(id, PendingCall{webkit_script_message_reply_ref(reply),
                                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), name, core.page});
  auto answer = std::make_shared<Reply>(id);

  if (!granted(core, token) || !args || name.starts_with(kPluginPrefix)) {
    answer->reject_text(fmt::format(fmt::runtime(kNotAllowed), name));
    return TRUE;
  }
  core.page_called = true;
  offer_kept(core);
  const bool handled =
      core.config.on_command && core.config.on_command(name, std::move(*args), core.window, answer);
  if (!handled) answer->reject_text(command_not_found(name));
  return TRUE;
}

// ---- the page's files ----

void on_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const Core& core = *static_cast<const Core*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path == nullptr ? std::string_view() : std::string_view(raw_path);

  std::optional<std::string> bytes;
  std::string key;
  if (has_own_origin(webkit_uri_scheme_request_get_uri(request)) && core.config.lookup_asset)
    bytes = find_asset(path, core.config.lookup_asset, &key);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                                fmt::format(fmt::runtime(kAssetNotFound), path).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  const auto size = static_cast<gint64>(bytes->size());
  auto owned = std::make_unique<std::string>(std::move(*bytes));
  // Data and size are read before the string is handed over: the order in
  // which arguments are evaluated is unspecified.
  const char* start = owned->data();
  const std::size_t length = owned->size();
  Bytes body(g_bytes_new_with_free_func(start, length,
                                        [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
                                        owned.release()));
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  const std::string type(content_type_for(key));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The headers replace WebKit's own, Content-Type included: fetch() sees
  // only these.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (is_html(key)) {
    std::vector<std::string> hashes;
    if (core.config.policy_hashes) hashes = core.config.policy_hashes(key);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                complete_policy(core.config.content_security_policy, hashes).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- navigation and the view's own features ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* target = webkit_navigation_action_get_request(action);
      if (has_own_origin(webkit_uri_request_get_uri(target))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// What a text field or selected text offers. Everything else WebKit puts
// into its menu (Back, Forward, Stop, Reload, links, images, media, Inspect
// Element) belongs to a browser, not to the launcher's one page; the same
// menu with automation on, so that tests see what a player sees.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Copy the list first: removing an item changes it.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    items.push_back(static_cast<WebKitContextMenuItem*>(l->data));
  }
  // Separators stay only between two kept items.
  std::vector<WebKitContextMenuItem*> drop;
  WebKitContextMenuItem* separator = nullptr;
  bool kept = false;
  for (auto* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      if (!kept || separator != nullptr) {
        drop.push_back(item);
      } else {
        separator = item;
      }
    } else if (editing_action(webkit_context_menu_item_get_stock_action(item))) {
      kept = true;
      separator = nullptr;
    } else {
      drop.push_back(item);
    }
  }
  if (separator != nullptr) drop.push_back(separator);
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // Nothing left: no menu at all.
  return kept ? FALSE : TRUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  // The one window is the only browsing context a session gets.
  if (core.view_handed_to_automation || core.view == nullptr) return nullptr;
  core.view_handed_to_automation = true;
  return core.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // WebKit runs one session at a time and ends it when the page's web
  // process dies; the next session drives the same window again.
  static_cast<Core*>(data)->view_handed_to_automation = false;
  WebKitApplicationInfo* info = webkit_application_info_new();
  const char* name = g_get_prgname();
  webkit_application_info_set_name(info, name == nullptr ? "zb-shell" : name);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// ---- the page's web process ----

std::string reason_name(WebKitWebProcessTerminationReason reason) {
  auto* type = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_PROCESS_TERMINATION_REASON));
  const GEnumValue* value = g_enum_get_value(type, static_cast<gint>(reason));
  std::string name = value != nullptr ? value->value_nick : std::to_string(static_cast<int>(reason));
  g_type_class_unref(type);
  return name;
}

void cancel_reload(Core& core) {
  if (core.reload_source != 0) g_source_remove(core.reload_source);
  core.reload_source = 0;
}

gboolean on_reload_due(gpointer data) {
  Core& core = *static_cast<Core*>(data);
  core.reload_source = 0;
  if (core.view != nullptr) webkit_web_view_load_uri(core.view, core.start_uri.c_str());
  return G_SOURCE_REMOVE;
}

// Whatever ended the web process (a crash, the memory limit, a kill), the
// window would otherwise keep its last frame with nothing behind it. The
// page is loaded anew from the packed files; it asks the back end for
// what it shows, so it comes back where it was. The shell itself never
// ends the process, and a closing window takes the view down without
// this signal.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (core.view == nullptr) return;
  core.page += 1;
  core.page_called = false;
  // The view keeps the last frame of a page that no longer answers.
  if (core.placeholder != nullptr) gtk_widget_show(core.placeholder);
  const auto pause = core.reload_pace.on_end(ReloadPace::Clock::now());
  const std::string name = reason_name(reason);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  common::write_error_line(pause.count() == 0 ? fmt::format(fmt::runtime(kPageEnded), name)
                                              : fmt::format(fmt::runtime(kPageEndedPause), name, seconds));
  cancel_reload(core);
  core.reload_source = g_timeout_add(static_cast<guint>(pause.count()), on_reload_due, &core);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    core.page += 1;
    core.page_called = false;
  } else if (event == WEBKIT_LOAD_FINISHED && core.placeholder != nullptr) {
    gtk_widget_hide(core.placeholder);
  }
}

void on_view_close(WebKitWebView*, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (core.window != nullptr) gtk_widget_destroy(core.window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  core.window = nullptr;
  core.view = nullptr;
  core.placeholder = nullptr;
  cancel_reload(core);
  g_window.store(nullptr);
  if (gtk_main_level() > 0) gtk_main_quit();
}

// ---- building ----

void set_icon(GtkWindow* window, const RgbaImage& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return;
  }
  Bytes pixels(g_bytes_new(icon.pixels.data(), icon.pixels.size()));
  GRef<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  if (pixbuf) gtk_window_set_icon(window, pixbuf.get());
}

void build_view(Core& core) {
  const bool automation = core.config.automation;
  // Ephemeral: the page keeps nothing on disk; its state is the back end's.
  core.context.reset(webkit_web_context_new_ephemeral());
  // One page that is never left: no back/forward cache, a small memory cache.
  webkit_web_context_set_cache_model(core.context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(core.context.get(), std::string(kScheme).c_str(), on_page_file, &core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(core.context.get(), TRUE);
    g_signal_connect(core.context.get(), "automation-started", G_CALLBACK(on_automation_started), &core);
  }

  core.content.reset(webkit_user_content_manager_new());
  const std::string signal = fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
  g_signal_connect(core.content.get(), signal.c_str(), G_CALLBACK(on_page_call), &core);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      core.content.get(), std::string(kBridgeHandlerName).c_str(), nullptr);
  const std::string own_pages = fmt::format("{}/*", kOrigin);
  const char* allow[] = {own_pages.c_str(), nullptr};
  const std::string text = replace_all(
      replace_all(replace_all(std::string(kBridgeScript), "@TOKEN@", core.token), "@EVENT@", kBridgeEventType),
      "@HANDLER@", kBridgeHandlerName);
  WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(core.content.get(), script);
  webkit_user_script_unref(script);

  GRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), automation);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  core.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context.get(),
                                           "user-content-manager", core.content.get(), "settings", settings.get(),
                                           "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // Where the page has not painted yet (before its first frame), the view
  // shows this instead of white.
  GdkRGBA background{};
  if (gdk_rgba_parse(&background, core.config.window.background.c_str())) {
    webkit_web_view_set_background_color(core.view, &background);
  }
  g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(core.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(core.view, "close", G_CALLBACK(on_view_close), &core);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);
  g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), &core);
  // Files dropped on the window would otherwise be opened as pages.
  gtk_drag_dest_unset(GTK_WIDGET(core.view));
}

// Whoever started us can tell from this line that the window is on the
// screen, not only asked for; said once, at its first mapping.
gboolean on_window_mapped(GtkWidget* window, GdkEvent*, gpointer data) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_window_mapped), data);
  common::write_error_line(kWindowOpen);
  return FALSE;
}

// The window's own background, and the placeholder's look, in the page's
// colours.
void apply_style(const ShellWindow& w) {
  GdkRGBA background{};
  GdkRGBA foreground{};
  const bool has_background = gdk_rgba_parse(&background, w.background.c_str());
  const bool has_foreground = gdk_rgba_parse(&foreground, w.foreground.c_str());
  std::string css = fmt::format("#{} label {{ font-size: 15pt; }}\n", kPlaceholderName);
  if (has_background) {
    GText colour(gdk_rgba_to_string(&background));
    css += fmt::format("#{}, #{} {{ background-color: {}; }}\n", kWindowName, kPlaceholderName, colour.get());
  }
  if (has_foreground) {
    GText colour(gdk_rgba_to_string(&foreground));
    css += fmt::format("#{} label {{ color: {}; }}\n", kPlaceholderName, colour.get());
  }
  GRef<GtkCssProvider> provider(gtk_css_provider_new());
  if (!gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr)) return;
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void build_window(Core& core) {
  const ShellWindow& w = core.config.window;
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  core.window = GTK_WIDGET(window);
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_role(window, w.label.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  if (w.min_width > 0 || w.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  if (core.config.icon) set_icon(window, *core.config.icon);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &core);
  g_signal_connect(window, "map-event", G_CALLBACK(on_window_mapped), nullptr);
  gtk_widget_set_name(core.window, std::string(kWindowName).c_str());

  // The placeholder lies over the view and takes its clicks while shown.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(core.view));
  core.placeholder = gtk_event_box_new();
  gtk_widget_set_name(core.placeholder, std::string(kPlaceholderName).c_str());
  GtkWidget* label = gtk_label_new(std::string(kReloadingText).c_str());
  gtk_container_add(GTK_CONTAINER(core.placeholder), label);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), core.placeholder);
  gtk_widget_show(label);
  gtk_widget_set_no_show_all(core.placeholder, TRUE);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  apply_style(w);
  g_window.store(window);
}

// Ends what the core holds, on the main thread.
void tear_down(Core& core) {
  if (core.window != nullptr) gtk_widget_destroy(core.window);
  cancel_reload(core);
  for (auto& [id, call] : core.pending) release(call);
  core.pending.clear();
  g_window.store(nullptr);
  g_core = nullptr;
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format(fmt::runtime(kNotFound), name); }

zb::Result<int, std::string> run_shell(ShellConfig config,
                                       const std::function<std::optional<std::string>(Shell&)>& setup) {
  // The page needs no GPU buffers, and the DMA-BUF renderer costs the web
  // process about 75 MB; without it WebKit paints on the CPU and composites
  // nothing with GL. A value set by whoever starts us wins. Automation runs
  // the same way, so that tests see the page as a player does.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!config.application_id.empty()) g_set_prgname(config.application_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(kNoDisplay));
  // After the start, which would capitalise the class's first letter.
  if (!config.application_id.empty()) gdk_set_program_class(config.application_id.c_str());

  auto core = std::make_unique<Core>();
  core->config = std::move(config);
  core->token = random_token();
  build_view(*core);
  build_window(*core);
  g_core = core.get();

  // The web process starts while setup runs; the page's files and calls
  // are served only once the loop runs, after setup.
  core->start_uri = fmt::format("{}/{}", kOrigin, asset_key(core->config.window.start_page).substr(1));
  webkit_web_view_load_uri(core->view, core->start_uri.c_str());
  if (setup) {
    if (auto failure = setup(shell_handle())) {
      tear_down(*core);
      return std::unexpected(std::move(*failure));
    }
  }

  gtk_widget_show_all(core->window);
  gtk_widget_grab_focus(GTK_WIDGET(core->view));
  // A quit() before the loop runs is waiting in the queue and ends it at once.
  gtk_main();

  tear_down(*core);
  return core->exit_code.value_or(0);
}

}  // namespace zb::platform
