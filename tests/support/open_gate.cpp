/*
 * Answers fanotify permission events from a thread of its own, so that a process opening or
 * reading the marked file stays blocked until a reply is written. serve() takes each event and
 * either parks its descriptor in held_ or allows it at once; let_one_go() and release() later take
 * parked descriptors out and answer them. m_ guards the list and the counters shared with the
 * test's threads, which sleep on changed_.
 */
#include "tests/support/open_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace zb::testing {

zb::Result<std::unique_ptr<OpenGate>, std::string> OpenGate::watch(const std::filesystem::path& file,
                                                                        std::size_t hold, Access access) {
  common::UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
  if (!group.valid()) return std::unexpected(std::string("fanotify_init: ") + std::strerror(errno));
  if (::fanotify_mark(group.get(), FAN_MARK_ADD,
                      access == Access::reads ? FAN_ACCESS_PERM : FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
    return std::unexpected("fanotify_mark " + file.string() + ": " + std::strerror(errno));
  }
  // An open that falls between the mark and the start of the thread waits in the group's queue
  // until serve() reads it.
  return std::unique_ptr<OpenGate>(new OpenGate(std::move(group), hold));
}

OpenGate::OpenGate(common::UniqueFd group, std::size_t hold)
    : group_(std::move(group)), stop_(::eventfd(0, EFD_CLOEXEC)), hold_(hold) {
  server_ = std::thread([this] { serve(); });
}

OpenGate::~OpenGate() {
  // Releasing first makes serve() allow whatever it still reads; the eventfd then wakes its poll,
  // and the join ends the thread before the members it uses are destroyed.
  release();
  const std::uint64_t one = 1;
  if (stop_.valid()) static_cast<void>(::write(stop_.get(), &one, sizeof one));
  if (server_.joinable()) server_.join();
  // Closing the group lets any open still waiting go as well.
}

bool OpenGate::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // seen_ never goes down, so this stays true after the opens were let go, and is true at once
  // when hold_ is 0.
  return changed_.wait_for(lock, limit, [this] { return seen_ >= hold_; });
}

bool OpenGate::wait_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, limit, [this] { return !held_.empty(); });
}

void OpenGate::let_one_go() {
  int oldest = -1;
  {
    std::lock_guard lock(m_);
    if (held_.empty()) return;
    oldest = held_.front();
    held_.erase(held_.begin());
  }
  answer(oldest);
}

void OpenGate::release() {
  std::vector<int> held;
  {
    std::lock_guard lock(m_);
    // Set under the same lock as the swap, so that serve() cannot park another descriptor after
    // the list was emptied.
    released_ = true;
    held.swap(held_);
  }
  for (const int fd : held) answer(fd);
}

std::size_t OpenGate::opens() {
  std::lock_guard lock(m_);
  return opens_;
}

void OpenGate::answer(int event_fd) {
  fanotify_response response{};
  response.fd = event_fd;
  response.response = FAN_ALLOW;
  static_cast<void>(::write(group_.get(), &response, sizeof response));
  ::close(event_fd);
}

void OpenGate::serve() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{group_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(group_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if (event->fd < 0) continue;
      bool keep = false;
      {
        std::lock_guard lock(m_);
        ++opens_;
        // The limit counts opens ever held, not those waiting now: with hold_ 1, a second open
        // passes even after let_one_go() has emptied the list.
        if (!released_ && seen_ < hold_) {
          held_.push_back(event->fd);
          seen_ += 1;
          keep = true;
        }
      }
      if (keep) {
        changed_.notify_all();
      } else {
        answer(event->fd);
      }
    }
  }
}

}  // namespace zb::testing
