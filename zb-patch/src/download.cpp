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

}  // namespace

bool content_range_matches(std::optional<std::string_view> value, std::uint64_t offset) {
  if (!value) return false;
  return value->starts_with(fmt::format("bytes {}-", offset));
}

zb::Result<ChunkHash, PatchError> download_chunk(FetchContext& ctx, const common::Url& url,
                                                 const std::string& part_name, std::uint64_t size) {
  const OpenFolder& chunks = ctx.chunks;
  const auto part = chunks / part_name;
  // The part file is the store's own: whatever else stands under its name (a
  // link, a pipe, a folder) is no download. It goes unread and unfollowed, a
  // folder with its content, and the chunk starts afresh.
  if (struct stat st {};
      ::fstatat(chunks.fd(), part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    if (const int err = remove_entry_at(chunks.fd(), part_name); err != 0) {
      return std::unexpected(io_error(kRemoving, part, err));
    }
  }
  std::uint64_t have = file_length_or_zero(chunks, part_name);
  if (have == size) {
    // Finished by an earlier attempt that ended before its check; no flag is
    // read, so even a cancelled run hands it over.
    Hasher whole;
    if (auto read = hash_file_into(chunks, part_name, whole); !read) {
      return std::unexpected(io_error(kReading, part, read.error()));
    }
    return whole.finalize();
  }
  if (have > size) have = 0;

  common::HttpRequest request;
  request.url = url.href();
  if (have > 0) request.range_start = have;
  request.cancel_flags = ctx.flags();

  Hasher hasher;
  std::optional<PartWriter> writer;
  std::uint64_t running = have;
  // Why a handler ended the transfer, when it did.
  std::optional<PatchError> failed;
  bool too_long = false;

  common::HttpHandlers handlers;
  handlers.on_head = [&](const common::HttpHead& head) {
    const bool resume =
        head.status == 206 && have > 0 && content_range_matches(head.header("Content-Range"), have);
    if (!resume) {
      // A 206 that does not continue our bytes would splice foreign ones in.
      if (head.status == 206 || head.status < 200 || head.status > 299) {
        failed = PatchError::http(
            fmt::format(fmt::runtime(kRefusedStatus), url.href(), common::status_text(head.status)));
        return common::Flow::stop;
      }
      have = 0;
    }
    // The bytes on disk are hashed again rather than trusted: a write lost
    // in an earlier attempt then cannot make the digest wrong.
    if (resume) {
      if (auto read = hash_file_into(chunks, part_name, hasher); !read) {
        failed = io_error(kReading, part, read.error());
        return common::Flow::stop;
      }
    }
    running = have;
    auto fd = open_part(chunks, part_name, resume);
    if (!fd) {
      failed = io_error(kOpening, part, fd.error());
      return common::Flow::stop;
    }
    writer.emplace(std::move(*fd));
    return common::Flow::proceed;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    running += piece.size();
    if (running > size) {
      too_long = true;
      return common::Flow::stop;
    }
    hasher.update(piece);
    if (auto written = writer->write(piece); !written) {
      writer.reset();
      failed = io_error(kWriting, part, written.error());
      return common::Flow::stop;
    }
    ctx.downloaded.fetch_add(piece.size(), std::memory_order_relaxed);
    return common::Flow::proceed;
  };

  auto outcome = ctx.client.send(request, handlers);

  if (too_long) {
    writer.reset();
    if (::unlinkat(chunks.fd(), part_name.c_str(), 0) != 0) return std::unexpected(io_error(kRemoving, part, errno));
    return std::unexpected(PatchError::integrity(fmt::format(fmt::runtime(kTooLong), url.href(), size)));
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (!outcome || outcome->end == common::TransferEnd::cancelled) {
    PatchError kept = outcome ? PatchError::cancelled() : download_error(outcome.error());
    // What arrived stays for the next attempt to continue.
    if (writer) {
      if (auto flushed = writer->flush(); !flushed) return std::unexpected(io_error(kWriting, part, flushed.error()));
    }
    return std::unexpected(std::move(kept));
  }

  if (writer) {
    if (auto flushed = writer->flush(); !flushed) return std::unexpected(io_error(kWriting, part, flushed.error()));
    writer.reset();
  }
  if (running != size) {
    return std::unexpected(
        PatchError::http(fmt::format(fmt::runtime(kClosedEarly), url.href(), running, size)));
  }
  return hasher.finalize();
}

}  // namespace zb::patch
