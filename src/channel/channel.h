// Unbounded multi-producer, single-consumer channel between threads. Either side
// notices when the other is gone: a send fails once the receiver has been
// dropped, and a receive reports Disconnected once every sender has been dropped
// and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vx::channel {

enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

namespace detail {
template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.shared_) {}
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

  // Drops this sender; the receiver sees Disconnected once all are dropped.
  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until a value arrives; nothing once every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return pop(lock);
  }

  // Waits at most `timeout`; `status` tells why nothing came.
  template <typename Rep, typename Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout, RecvStatus* status) {
    std::unique_lock lock(shared_->mutex);
    bool ready = shared_->ready.wait_for(
        lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!ready) {
      if (status) *status = RecvStatus::Timeout;
      return std::nullopt;
    }
    auto v = pop(lock);
    if (status) *status = v ? RecvStatus::Ok : RecvStatus::Disconnected;
    return v;
  }

  // Never blocks.
  std::optional<T> try_recv(RecvStatus* status) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->queue.empty()) {
      if (status) *status = shared_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
      return std::nullopt;
    }
    if (status) *status = RecvStatus::Ok;
    return pop(lock);
  }

  // Drops the receiver: later sends fail and queued values are discarded.
  void reset() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
    }
    shared_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (shared_->queue.empty()) return std::nullopt;
    T v = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return v;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace vx::channel
