// One attempt at one chunk: measure the part file, ask for the rest, judge
// the answer, then hash and write the body as it arrives.
//
// The HTTP client blocks this worker's thread and hands over the head and the
// body pieces through callbacks; given the context's flags it reads them
// before sending, at every body piece and at least every 50 ms while it
// waits, which is what the cancellable waits of the request and of each body
// read amount to here. File work runs inline on the same thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "dir_ops.hpp"
#include "write_whole.hpp"
#include "zb-patch/download.hpp"
#include "zb-patch/store.hpp"

namespace zb::patch {

namespace {

constexpr std::size_t kWriteBufferSize = 262'144;

constexpr std::string_view kRefusedStatus = "{}: HTTP {}";
constexpr std::string_view kTooLong = "{} is longer than {} bytes";
constexpr std::string_view kClosedEarly = "{}: connection closed after {} of {} bytes";

// The part file behind a write buffer. Dropping it closes the file and loses
// whatever is still buffered, which is what a failed or over-long download
// wants; everything else flushes first.
class PartWriter {
 public:
  explicit PartWriter(common::UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kWriteBufferSize); }

  zb::Result<void, IoError> write(std::span<const std::byte> piece) {
    while (!piece.empty()) {
      const std::size_t take = std::min(kWriteBufferSize - buffer_.size(), piece.size());
      buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (buffer_.size() == kWriteBufferSize) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
    }
    return {};
  }

  zb::Result<void, IoError> flush() {
    const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    if (auto written = write_whole(fd_.get(), bytes); !written) return written;
    buffer_.clear();
    return {};
  }

 private:
  common::UniqueFd fd_;
  std::vector<std::byte> buffer_;
};

// Appending to a confirmed continuation, cut to zero otherwise. O_NOFOLLOW:
// the store is the engine's own folder, and a link planted there must not
// redirect the write. O_NONBLOCK only for the open, so that a named pipe
// without a reader fails instead of hanging.
zb::Result<common::UniqueFd, int> open_part(const OpenFolder& chunks, const std::string& part, bool append) {
  const int mode = append ? O_APPEND : O_TRUNC;
  common::UniqueFd fd(
      ::openat(chunks.fd(), part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | mode, 0666));
  if (!fd.valid()) return std::unexpected(errno);
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The part file is the store's own: whatever else stands under its name (a
// link, a pipe, a folder) is no download. It goes unread and unfollowed, a
// folder with its content, and the chunk starts afresh.
zb::Result<void, PatchError> clear_what_is_no_part(const OpenFolder& chunks, const std::string& part_name) {
  struct stat st {};
  if (::fstatat(chunks.fd(), part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return {};
  if (const int err = remove_entry_at(chunks.fd(), part_name); err != 0) {
    return std::unexpected(io_error(kRemoving, chunks / part_name, err));
  }
  return {};
}

// One transfer into the part file: the handlers judge the head and take the
// body, and finish() turns what they saw and how the transfer ended into the
// chunk's digest or the reason it has none.
class Attempt {
 public:
  Attempt(FetchContext& ctx, const common::Url& url, const std::string& part_name, std::uint64_t size,
          std::uint64_t have)
      : ctx_(ctx), url_(url), part_name_(part_name), part_(ctx.chunks / part_name), size_(size), have_(have) {}

  common::HttpRequest request() const {
    common::HttpRequest request;
    request.url = url_.href();
    if (have_ > 0) request.range_start = have_;
    request.cancel_flags = ctx_.flags();
    return request;
  }

  common::Flow on_head(const common::HttpHead& head) {
    const bool resume =
        head.status == 206 && have_ > 0 && content_range_matches(head.header("Content-Range"), have_);
    if (!resume) {
      // A 206 that does not continue our bytes would splice foreign ones in.
      if (head.status == 206 || head.status < 200 || head.status > 299) {
        failed_ = PatchError::http(
            fmt::format(fmt::runtime(kRefusedStatus), url_.href(), common::status_text(head.status)));
        return common::Flow::stop;
      }
      have_ = 0;
    }
    // The bytes on disk are hashed again rather than trusted: a write lost
    // in an earlier attempt then cannot make the digest wrong.
    if (resume) {
      if (auto read = hash_file_into(ctx_.chunks, part_name_, hasher_); !read) {
        failed_ = io_error(kReading, part_, read.error());
        return common::Flow::stop;
      }
    }
    running_ = have_;
    auto fd = open_part(ctx_.chunks, part_name_, resume);
    if (!fd) {
      failed_ = io_error(kOpening, part_, fd.error());
      return common::Flow::stop;
    }
    writer_.emplace(std::move(*fd));
    return common::Flow::proceed;
  }

  common::Flow on_body(std::span<const std::byte> piece) {
    running_ += piece.size();
    if (running_ > size_) {
      too_long_ = true;
      return common::Flow::stop;
    }
    hasher_.update(piece);
    if (auto written = writer_->write(piece); !written) {
      writer_.reset();
      failed_ = io_error(kWriting, part_, written.error());
      return common::Flow::stop;
    }
    ctx_.downloaded.fetch_add(piece.size(), std::memory_order_relaxed);
    return common::Flow::proceed;
  }

  zb::Result<ChunkHash, PatchError> finish(const zb::Result<common::TransferOutcome, common::HttpError>& outcome) {
    if (too_long_) {
      // Bytes past the chunk's size are no part of it: nothing is kept.
      writer_.reset();
      if (::unlinkat(ctx_.chunks.fd(), part_name_.c_str(), 0) != 0) {
        return std::unexpected(io_error(kRemoving, part_, errno));
      }
      return std::unexpected(PatchError::integrity(fmt::format(fmt::runtime(kTooLong), url_.href(), size_)));
    }
    if (failed_) return std::unexpected(std::move(*failed_));
    const bool cancelled = outcome && outcome->end == common::TransferEnd::cancelled;
    // What arrived stays for the next attempt to continue, also when this
    // one was cancelled or broke off.
    if (writer_) {
      if (auto flushed = writer_->flush(); !flushed) {
        return std::unexpected(io_error(kWriting, part_, flushed.error()));
      }
      writer_.reset();
    }
    if (!outcome) return std::unexpected(download_error(outcome.error()));
    if (cancelled) return std::unexpected(PatchError::cancelled());
    if (running_ != size_) {
      return std::unexpected(
          PatchError::http(fmt::format(fmt::runtime(kClosedEarly), url_.href(), running_, size_)));
    }
    return hasher_.finalize();
  }

 private:
  FetchContext& ctx_;
  const common::Url& url_;
  const std::string& part_name_;
  const std::filesystem::path part_;
  const std::uint64_t size_;
  std::uint64_t have_;  // bytes of the part file this attempt continues
  Hasher hasher_;
  std::optional<PartWriter> writer_;
  std::uint64_t running_ = 0;
  // Why a handler ended the transfer, when it did.
  std::optional<PatchError> failed_;
  bool too_long_ = false;
};

}  // namespace

bool content_range_matches(std::optional<std::string_view> value, std::uint64_t offset) {
  if (!value) return false;
  return value->starts_with(fmt::format("bytes {}-", offset));
}

zb::Result<ChunkHash, PatchError> download_chunk(FetchContext& ctx, const common::Url& url,
                                                 const std::string& part_name, std::uint64_t size) {
  if (auto cleared = clear_what_is_no_part(ctx.chunks, part_name); !cleared) return std::unexpected(cleared.error());
  std::uint64_t have = file_length_or_zero(ctx.chunks, part_name);
  if (have == size) {
    // Finished by an earlier attempt that ended before its check; no flag is
    // read, so even a cancelled run hands it over.
    Hasher whole;
    if (auto read = hash_file_into(ctx.chunks, part_name, whole); !read) {
      return std::unexpected(io_error(kReading, ctx.chunks / part_name, read.error()));
    }
    return whole.finalize();
  }
  if (have > size) have = 0;

  Attempt attempt(ctx, url, part_name, size, have);
  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) { return attempt.on_head(head); };
  handlers.on_body = [&](std::span<const std::byte> piece) { return attempt.on_body(piece); };
  const auto outcome = ctx.client.send(attempt.request(), handlers);
  return attempt.finish(outcome);
}

}  // namespace zb::patch
