#pragma once
// Hand-over and locking between tasks of the runtime in common/task.hpp.
//
// - One-slot channel: any number of senders offer a value without waiting;
//   an offer to a full slot, or after the receiver is gone, is refused and
//   the value dropped, so the first value wins until it is received. A
//   receiver is gone once dropped or replaced by assignment; a value still in
//   its slot is dropped with it. The receiver sees the channel closed once
//   every sender is gone and the slot is empty.
// - `AsyncMutex`: a lock that may be held across long waits (network calls)
//   by a task while others wait for it. Requests are served first come, first
//   served; a request given up before it got the lock leaves the line without
//   holding anyone up. A guard may be released on any thread.
// - `NamedMutex`: a short blocking lock around a value, held only to copy or
//   change it. A holder that leaves by an exception poisons it, and every
//   later lock fails with a `LockPoisoned` that names the lock.
//
// Not guaranteed: an `AsyncMutex` or `NamedMutex` must outlive its guards;
// neither detects a thread locking it twice (that deadlocks).
#include "common/task.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace zb::common {

enum class RecvError { kClosed, kTimedOut };

namespace detail {
template <class T>
struct ChannelState : Notifier {
  std::optional<T> slot;
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool ready_locked() const { return slot.has_value() || senders == 0; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& other) : s_(other.s_) {
    if (!s_) return;
    std::lock_guard lk(s_->m_);
    ++s_->senders;
  }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard lk(s_->m_);
    if (--s_->senders == 0) s_->notify_locked();
  }

  // False (and the value dropped) when the slot is full or nobody receives.
  bool try_send(T value) {
    if (!s_) return false;
    std::lock_guard lk(s_->m_);
    if (s_->slot || !s_->receiver_alive) return false;
    s_->slot.emplace(std::move(value));
    s_->notify_locked();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  // The channel this receiver had is closed as if it were dropped.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for a value; kClosed when every sender is gone first.
  zb::Result<T, RecvError> recv() { return take(); }
  zb::Result<T, RecvError> recv_for(Duration timeout) {
    if (!wait_for(*this, timeout)) return std::unexpected(RecvError::kTimedOut);
    return take();
  }

  bool is_ready() const {
    std::lock_guard lk(s_->m_);
    return s_->ready_locked();
  }
  TimePoint deadline() const { return TimePoint::max(); }
  void watch(detail::Waker& w) const { s_->watch(w); }
  void unwatch(detail::Waker& w) const { s_->unwatch(w); }
  zb::Result<T, RecvError> take() {
    wait(*this);
    std::lock_guard lk(s_->m_);
    if (!s_->slot) return std::unexpected(RecvError::kClosed);
    T value = std::move(*s_->slot);
    s_->slot.reset();
    return value;
  }

 private:
  // Later sends are refused and a value still in the slot is dropped.
  void close() noexcept {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(s_->m_);
      s_->receiver_alive = false;
      dropped.swap(s_->slot);
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
class AsyncMutex {
  struct State : detail::Notifier {
    bool locked = false;
    std::deque<std::uint64_t> line;
    std::uint64_t next_ticket = 0;
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    void release() {
      if (!m_) return;
      std::lock_guard lk(m_->state_.m_);
      m_->state_.locked = false;
      m_->state_.notify_locked();
      m_ = nullptr;
    }
    AsyncMutex* m_;
  };

  // A place in the line for the lock, taken when it is made. Ready when the
  // lock is free and this request is first; dropping it untaken leaves the
  // line.
  class Request {
   public:
    Request(Request&& other) noexcept
        : m_(std::exchange(other.m_, nullptr)), ticket_(other.ticket_) {}
    Request& operator=(Request&&) = delete;
    ~Request() {
      if (!m_) return;
      std::lock_guard lk(m_->state_.m_);
      auto& line = m_->state_.line;
      line.erase(std::find(line.begin(), line.end(), ticket_));
      m_->state_.notify_locked();
    }

    bool is_ready() const {
      std::lock_guard lk(m_->state_.m_);
      return !m_->state_.locked && m_->state_.line.front() == ticket_;
    }
    TimePoint deadline() const { return TimePoint::max(); }
    void watch(detail::Waker& w) const { m_->state_.watch(w); }
    void unwatch(detail::Waker& w) const { m_->state_.unwatch(w); }
    // REQUIRES: not taken yet.
    Guard take() {
      wait(*this);
      std::lock_guard lk(m_->state_.m_);
      m_->state_.locked = true;
      m_->state_.line.pop_front();
      return Guard(std::exchange(m_, nullptr));
    }

   private:
    friend class AsyncMutex;
    Request(AsyncMutex* m, std::uint64_t ticket) : m_(m), ticket_(ticket) {}
    AsyncMutex* m_;
    std::uint64_t ticket_;
  };

  explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Request request() {
    std::lock_guard lk(state_.m_);
    state_.line.push_back(state_.next_ticket);
    return Request(this, state_.next_ticket++);
  }
  Guard lock() { return request().take(); }
  // Only when the lock is free and nobody is waiting for it.
  std::optional<Guard> try_lock() {
    std::lock_guard lk(state_.m_);
    if (state_.locked || !state_.line.empty()) return std::nullopt;
    state_.locked = true;
    return Guard(this);
  }

 private:
  State state_;
  T value_;
};

// A poisoned `NamedMutex`: a holder left by an exception.
struct LockPoisoned {
  std::string name;
  // Begins with the lock's name: "queue lock poisoned: ...".
  std::string text() const;
};

template <class T>
class NamedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lk_.owns_lock() && std::uncaught_exceptions() > uncaught_) m_->poisoned_ = true;
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class NamedMutex;
    Guard(NamedMutex* m, std::unique_lock<std::mutex> lk)
        : m_(m), lk_(std::move(lk)), uncaught_(std::uncaught_exceptions()) {}
    NamedMutex* m_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  explicit NamedMutex(std::string name, T value = T{})
      : name_(std::move(name)), value_(std::move(value)) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  std::string_view name() const { return name_; }
  zb::Result<Guard, LockPoisoned> lock() {
    std::unique_lock lk(m_);
    if (poisoned_) return std::unexpected(LockPoisoned{name_});
    return Guard(this, std::move(lk));
  }

 private:
  const std::string name_;
  std::mutex m_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace zb::common
