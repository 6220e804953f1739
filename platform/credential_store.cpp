#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/result.hpp"

namespace zb::platform {
namespace {

const SecretSchema kSchema = {
    "net.zembrithal.launcher.Credential",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr const char* kLabel = "Zembrithal Launcher sign-in";

// Cancels the call's GCancellable when the deadline passes: a Secret Service
// that owns its name but never answers would otherwise hold a sync call for
// GDBus's 25 s default, and an unlock prompt for as long as nobody answers.
class Deadline {
 public:
  explicit Deadline(GCancellable* cancellable)
      : thread_([this, cancellable] {
          std::unique_lock lock(mutex_);
          if (!done_changed_.wait_for(lock, kCredentialDeadline, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

struct CancellableUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};

std::string error_text(GError* error) {
  return error != nullptr ? std::string(error->message) : std::string("the Secret Service call failed");
}

// libsecret takes C strings: a text holding a NUL would be cut short there.
zb::Result<std::string, std::string> c_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(what) + " holds a NUL character");
  return std::string(text);
}

struct Address {
  std::string service;
  std::string user;
};

zb::Result<Address, std::string> address(std::string_view service, std::string_view user) {
  auto svc = c_text(service, "service name");
  if (!svc) return std::unexpected(svc.error());
  auto usr = c_text(user, "user name");
  if (!usr) return std::unexpected(usr.error());
  return Address{std::move(*svc), std::move(*usr)};
}

// Runs one libsecret call with its own cancellable and deadline; gives the
// call's result and its error, if any.
template <class Call>
auto with_deadline(Call&& call) {
  std::unique_ptr<GCancellable, CancellableUnref> cancellable(g_cancellable_new());
  GError* raw_error = nullptr;
  auto result = [&] {
    Deadline deadline(cancellable.get());
    return call(cancellable.get(), &raw_error);
  }();
  return std::pair{std::move(result), std::unique_ptr<GError, ErrorFree>(raw_error)};
}

}  // namespace

zb::Result<std::optional<std::string>, std::string> read_credential(std::string_view service,
                                                                    std::string_view user) {
  auto at = address(service, user);
  if (!at) return std::unexpected(at.error());
  auto [secret, error] = with_deadline([&](GCancellable* cancellable, GError** err) {
    return std::unique_ptr<gchar, PasswordFree>(secret_password_lookup_sync(
        &kSchema, cancellable, err, "service", at->service.c_str(), "user", at->user.c_str(), nullptr));
  });
  if (error) return std::unexpected(error_text(error.get()));
  if (!secret) return std::optional<std::string>{};  // nothing stored there
  return std::optional<std::string>{std::string(secret.get())};
}

zb::Result<void, std::string> write_credential(std::string_view service, std::string_view user,
                                               std::string_view secret) {
  auto at = address(service, user);
  if (!at) return std::unexpected(at.error());
  auto value = c_text(secret, "secret");
  if (!value) return std::unexpected(value.error());
  // Same attributes: libsecret replaces the item instead of adding one.
  auto [stored, error] = with_deadline([&](GCancellable* cancellable, GError** err) {
    return secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, kLabel, value->c_str(), cancellable,
                                      err, "service", at->service.c_str(), "user", at->user.c_str(), nullptr);
  });
  if (error || !stored) return std::unexpected(error_text(error.get()));
  return {};
}

zb::Result<void, std::string> delete_credential(std::string_view service, std::string_view user) {
  auto at = address(service, user);
  if (!at) return std::unexpected(at.error());
  // FALSE without an error only means that nothing was stored there.
  [[maybe_unused]] auto [removed, error] = with_deadline([&](GCancellable* cancellable, GError** err) {
    return secret_password_clear_sync(&kSchema, cancellable, err, "service", at->service.c_str(), "user",
                                      at->user.c_str(), nullptr);
  });
  if (error) return std::unexpected(error_text(error.get()));
  return {};
}

}  // namespace zb::platform
