#pragma once
// The patch engine's one error type. An error is a plain value (safe to move
// between threads and to read from several) whose display text reaches the
// player unchanged; the debug form is for diagnostics and nobody parses it.
// Every failed file or folder operation is an `Io` whose context is an action
// word below, one space and the full path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/http.hpp"

namespace zb::patch {

// Action words: each stands first in an `Io` context.
inline constexpr std::string_view kCreating = "creating";
inline constexpr std::string_view kOpening = "opening";
inline constexpr std::string_view kReading = "reading";
inline constexpr std::string_view kWriting = "writing";
inline constexpr std::string_view kSyncing = "syncing";
inline constexpr std::string_view kReplacing = "replacing";
inline constexpr std::string_view kReplacingInUse = "replacing (is the game still running?)";
inline constexpr std::string_view kRemoving = "removing";
inline constexpr std::string_view kRemovingInUse = "removing (is the game still running?)";
inline constexpr std::string_view kClearing = "clearing";
inline constexpr std::string_view kLocking = "locking";
inline constexpr std::string_view kStoring = "storing";
// The fixed context of a failed phase task; it has no path.
inline constexpr std::string_view kBackgroundTask = "background task";

// The general kind of an I/O error; the names appear in the debug form.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

std::string_view kind_name(IoErrorKind kind);

// An I/O error: either what the operating system reported (errno, its kind
// and the system's message, captured when the value is made) or an error of
// ours with a kind and a text (a wrapped task failure, a write that stored
// nothing).
class IoError {
 public:
  static IoError from_errno(int code);
  // A system or generic category code becomes an OS error; any other
  // category is wrapped as kind Other with the code's message.
  static IoError from_error_code(std::error_code code);
  static IoError custom(IoErrorKind kind, std::string text);

  // The errno value; none for an error of ours.
  std::optional<int> code() const { return code_; }
  IoErrorKind kind() const { return kind_; }
  // The system's message, or the wrapped text.
  const std::string& message() const { return message_; }

  // "{message} (os error {code})", or the wrapped text alone.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "..." } or
  // Custom { kind: Other, error: "..." }.
  std::string debug() const;
  std::string debug_pretty() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(std::optional<int> code, IoErrorKind kind, std::string message)
      : code_(code), kind_(kind), message_(std::move(message)) {}

  std::optional<int> code_;
  IoErrorKind kind_;
  std::string message_;
};

class PatchError {
 public:
  // The seven variants, in their declared order.
  struct Io {
    std::string context;
    IoError source;
    bool operator==(const Io&) const = default;
  };
  struct Http {
    std::string text;
    bool operator==(const Http&) const = default;
  };
  struct Manifest {
    std::string text;
    bool operator==(const Manifest&) const = default;
  };
  struct Integrity {
    std::string text;
    bool operator==(const Integrity&) const = default;
  };
  struct Unverified {
    std::string text;
    bool operator==(const Unverified&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  using Value = std::variant<Io, Http, Manifest, Integrity, Unverified, Busy, Cancelled>;

  enum class Kind { Io, Http, Manifest, Integrity, Unverified, Busy, Cancelled };

  static PatchError io(std::string context, IoError source) {
    return PatchError(Io{std::move(context), std::move(source)});
  }
  static PatchError http(std::string text) { return PatchError(Http{std::move(text)}); }
  static PatchError manifest(std::string text) { return PatchError(Manifest{std::move(text)}); }
  static PatchError integrity(std::string text) { return PatchError(Integrity{std::move(text)}); }
  static PatchError unverified(std::string text) { return PatchError(Unverified{std::move(text)}); }
  static PatchError busy() { return PatchError(Busy{}); }
  static PatchError cancelled() { return PatchError(Cancelled{}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The payload text of Http, Manifest, Integrity and Unverified, the
  // context of Io; empty for Busy and Cancelled.
  std::string_view text() const;

  // The text that reaches the player.
  std::string display() const;
  // Io { context: "...", source: Os { ... } }, Http("..."), Busy.
  std::string debug() const;
  // The same with every field on its own indented line.
  std::string debug_pretty() const;
  // The operating-system error of Io; none for every other variant.
  const IoError* source() const;

  bool operator==(const PatchError&) const = default;

 private:
  explicit PatchError(Value value) : value_(std::move(value)) {}

  Value value_;
};

// A path as messages show it: its bytes as UTF-8, every byte that is not part
// of a valid UTF-8 sequence shown as U+FFFD; neither quoted nor shortened.
std::string display_path(const std::filesystem::path& path);

// `Io` with the context "{action} {path}".
PatchError io_error(std::string_view action, const std::filesystem::path& path, IoError source);
PatchError io_error(std::string_view action, const std::filesystem::path& path, int error_number);
PatchError io_error(std::string_view action, const std::filesystem::path& path, std::error_code code);

// `Io` "background task" wrapping the runtime's own failure text ("task 7
// panicked", "task 7 panicked with message \"...\"", "task 7 was cancelled")
// as an I/O error of kind Other.
PatchError background_task_error(std::string_view runtime_failure_text);

// A transfer failure of the HTTP client as `Http`: the client's own text, then
// ": " and each underlying cause in order.
PatchError download_error(const common::HttpError& error);

}  // namespace zb::patch

template <>
struct fmt::formatter<zb::patch::IoError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zb::patch::IoError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<zb::patch::PatchError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const zb::patch::PatchError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
