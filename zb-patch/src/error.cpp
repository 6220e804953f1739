/*
 * Builds the engine's error values and turns them into text. A failed system call enters as an
 * errno number or a std::error_code, becomes an IoError with a kind and a message, and is wrapped
 * with what was being done to which path; HTTP failures enter as finished text. Two renderings
 * come out: display() gives a sentence, while debug() and debug_pretty() give a structural form,
 * on one line or indented. Both are chosen by visiting the variant inside PatchError, so a new
 * alternative needs an overload in each visitor here before the code compiles.
 */
#include "zb-patch/error.hpp"

#include <cerrno>
#include <initializer_list>

#include "common/error_text.hpp"
#include "common/text.hpp"

namespace zb::patch {

namespace {

// Sorts an errno into a kind, and several may share one: EPERM and EACCES are both
// PermissionDenied. InvalidData, WriteZero, UnexpectedEof and Other never come from here; an
// IoError gets them only when it is built without an errno.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case EINTR: return IoErrorKind::Interrupted;
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EAGAIN: return IoErrorKind::WouldBlock;  // EWOULDBLOCK is the same on Linux
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EDEADLK: return IoErrorKind::Deadlock;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENOSYS: return IoErrorKind::Unsupported;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
    // Nothing is lost for a number without a case: from_errno keeps the code and the system's
    // message beside the kind.
    default: return IoErrorKind::Uncategorized;
  }
}

// Every line of a nested pretty value one level deeper, as a field needs it.
std::string indented(std::string_view text) {
  // The first line gets no indent, because it follows the field name on a line that is already
  // indented. "Os {\n    code: 2,\n}" thus becomes "Os {\n        code: 2,\n    }", and the
  // closing brace lines up with the field.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Carries both renderings, since a nested error looks different in each; for a plain value the two
// are the same string. debug_struct uses just one of them.
struct Field {
  std::string_view name;
  std::string compact;
  std::string pretty;
};

// With a code of 2 and kind NotFound, the compact form begins "Os { code: 2, kind: NotFound, " and
// stays on one line. The pretty form puts each field on its own line and ends it with a comma, the
// last one too.
std::string debug_struct(std::string_view name, std::initializer_list<Field> fields, bool pretty) {
  std::string out(name);
  if (pretty) {
    out += " {\n";
    // Each level indents only what is nested directly in it, so the depth adds up by itself: the
    // code of an Os error inside an Io error ends up eight spaces in.
    for (const auto& f : fields) out += fmt::format("    {}: {},\n", f.name, indented(f.pretty));
    out += "}";
    return out;
  }
  out += " { ";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", f.name, f.compact);
  }
  out += " }";
  return out;
}

// One string serves both forms here, unlike a Field, because the values passed in are quoted texts
// and not nested errors.
std::string debug_tuple(std::string_view name, const std::string& value, bool pretty) {
  return pretty ? fmt::format("{}(\n    {},\n)", name, indented(value))
                : fmt::format("{}({})", name, value);
}

// The presence of a code decides the shape, not the kind: an error built by custom() prints as
// Custom even when its kind is one that an errno could also give.
std::string io_error_debug(const IoError& e, bool pretty) {
  if (e.code()) {
    return debug_struct("Os",
                        {{"code", std::to_string(*e.code()), std::to_string(*e.code())},
                         {"kind", std::string(kind_name(e.kind())), std::string(kind_name(e.kind()))},
                         {"message", common::quoted(e.message()), common::quoted(e.message())}},
                        pretty);
  }
  return debug_struct("Custom",
                      {{"kind", std::string(kind_name(e.kind())), std::string(kind_name(e.kind()))},
                       {"error", common::quoted(e.message()), common::quoted(e.message())}},
                      pretty);
}

// Passes `pretty` down to the helpers, which do the layout. Busy and Cancelled carry no data, so
// their two forms are the same bare name.
std::string patch_error_debug(const PatchError& e, bool pretty) {
  struct Visitor {
    bool pretty;
    std::string operator()(const PatchError::Io& v) const {
      // The source is rendered both ways up front, and debug_struct then picks the one that fits;
      // the pretty one arrives unindented and is shifted there.
      return debug_struct("Io",
                          {{"context", common::quoted(v.context), common::quoted(v.context)},
                           {"source", io_error_debug(v.source, false), io_error_debug(v.source, true)}},
                          pretty);
    }
    std::string operator()(const PatchError::Http& v) const {
      return debug_tuple("Http", common::quoted(v.text), pretty);
    }
    std::string operator()(const PatchError::Manifest& v) const {
      return debug_tuple("Manifest", common::quoted(v.text), pretty);
    }
    std::string operator()(const PatchError::Integrity& v) const {
      return debug_tuple("Integrity", common::quoted(v.text), pretty);
    }
    std::string operator()(const PatchError::Unverified& v) const {
      return debug_tuple("Unverified", common::quoted(v.text), pretty);
    }
    std::string operator()(const PatchError::Busy&) const { return "Busy"; }
    std::string operator()(const PatchError::Cancelled&) const { return "Cancelled"; }
  };
  return std::visit(Visitor{pretty}, e.value());
}

}  // namespace

// Has no default, so that a compiler with switch warnings on can point out an enumerator that was
// added without a name. The views refer to string literals and stay valid for the whole run.
std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkDown: return "NetworkDown";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotSeekable: return "NotSeekable";
    case IoErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::ResourceBusy: return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy: return "ExecutableFileBusy";
    case IoErrorKind::Deadlock: return "Deadlock";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong: return "ArgumentListTooLong";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached only by a value that no case covers.
  return "Uncategorized";
}

// The message is looked up now and stored, so later rendering needs no errno. Callers must hand
// over the errno before another call can overwrite it.
IoError IoError::from_errno(int code) { return IoError(code, kind_of_errno(code), common::system_message(code)); }

// On Linux both of these categories number their errors as errno does, so the value can be
// classified like one. In any other category the same number means something else; it is dropped,
// and only the text survives, under the kind Other.
IoError IoError::from_error_code(std::error_code code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return custom(IoErrorKind::Other, code.message());
}

// Without a code, display() shows the text alone.
IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(std::nullopt, kind, std::move(text));
}

// Tests whether a code is present, not whether it is nonzero: a stored 0 still goes through
// os_error_text.
std::string IoError::display() const {
  if (code_) return common::os_error_text(message_, *code_);
  return message_;
}

std::string IoError::debug() const { return io_error_debug(*this, false); }
std::string IoError::debug_pretty() const { return io_error_debug(*this, true); }

// The bare payload without the wording that display() adds; for Io that is the context alone,
// without the cause. The view points into this error, so it must not outlive it or be used after
// it is changed. Busy and Cancelled give an empty view.
std::string_view PatchError::text() const {
  struct Visitor {
    std::string_view operator()(const Io& v) const { return v.context; }
    std::string_view operator()(const Http& v) const { return v.text; }
    std::string_view operator()(const Manifest& v) const { return v.text; }
    std::string_view operator()(const Integrity& v) const { return v.text; }
    std::string_view operator()(const Unverified& v) const { return v.text; }
    std::string_view operator()(const Busy&) const { return {}; }
    std::string_view operator()(const Cancelled&) const { return {}; }
  };
  return std::visit(Visitor{}, value_);
}

// For Io the cause follows the context after a colon, so the context should read as a phrase that
// can stand before one, as io_error builds it.
std::string PatchError::display() const {
  struct Visitor {
    std::string operator()(const Io& v) const { return fmt::format("{}: {}", v.context, v.source.display()); }
    std::string operator()(const Http& v) const { return common::download_failed_text(v.text); }
    std::string operator()(const Manifest& v) const { return fmt::format("invalid manifest: {}", v.text); }
    std::string operator()(const Integrity& v) const {
      return fmt::format("integrity check failed: {}", v.text);
    }
    std::string operator()(const Unverified& v) const {
      return fmt::format("the update could not be verified ({})", v.text);
    }
    std::string operator()(const Busy&) const { return "another update of this install directory is running"; }
    std::string operator()(const Cancelled&) const { return "cancelled"; }
  };
  return std::visit(Visitor{}, value_);
}

std::string PatchError::debug() const { return patch_error_debug(*this, false); }
std::string PatchError::debug_pretty() const { return patch_error_debug(*this, true); }

// Null for everything but Io. The pointer refers to the value inside this error and is good only
// as long as that value is.
const IoError* PatchError::source() const {
  const auto* io = std::get_if<Io>(&value_);
  return io ? &io->source : nullptr;
}

// A Linux path is a string of bytes that need not be UTF-8. Valid ones are copied unchanged;
// others are decoded and encoded again one code point at a time. The result is for messages and
// may no longer name the file.
std::string display_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (common::is_valid_utf8(bytes)) return bytes;
  std::string out;
  // The spare bytes only save a reallocation when the new encoding is a little longer; the string
  // still grows past them if it must.
  out.reserve(bytes.size() + 8);
  // next_code_point moves `pos` on, and the loop ends only because of that.
  std::size_t pos = 0;
  while (pos < bytes.size()) common::append_utf8(out, common::next_code_point(bytes, pos));
  return out;
}

// The other two overloads end here, so the context has one form, the action, a space and the path,
// whatever kind of error the caller holds.
PatchError io_error(std::string_view action, const std::filesystem::path& path, IoError source) {
  return PatchError::io(fmt::format("{} {}", action, display_path(path)), std::move(source));
}

// Takes the number as an argument instead of reading errno, so it also serves helpers that return
// their errno.
PatchError io_error(std::string_view action, const std::filesystem::path& path, int error_number) {
  return io_error(action, path, IoError::from_errno(error_number));
}

PatchError io_error(std::string_view action, const std::filesystem::path& path, std::error_code code) {
  return io_error(action, path, IoError::from_error_code(code));
}

// Has the Io shape although no errno is involved: source() is not null, and the debug form shows a
// Custom error of kind Other.
PatchError background_task_error(std::string_view runtime_failure_text) {
  return PatchError::io(std::string(kBackgroundTask),
                        IoError::custom(IoErrorKind::Other, std::string(runtime_failure_text)));
}

// The causes are flattened into the text here because the Http alternative holds nothing but a
// string; source() is null for it, so a cause left out now could not be found later.
PatchError download_error(const common::HttpError& error) {
  return PatchError::http(common::display_with_causes(error));
}

}  // namespace zb::patch
