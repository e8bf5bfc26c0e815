#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace HCollectionBus {

inline constexpr std::size_t kQueueCapacity = 128;

// Bounded blocking FIFO. Send blocks while full, Receive while empty; elements are moved in and
// out, never copied. Close() exists only for an orderly stop: after it, Send refuses and
// Receive drains what is left, then returns nullopt.
template <class T>
class TBoundedQueue {
  public:
    explicit TBoundedQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}
    TBoundedQueue(const TBoundedQueue&) = delete;
    TBoundedQueue& operator=(const TBoundedQueue&) = delete;

    // Returns false only when the queue was closed; the element is then left untouched.
    bool Send(T&& item) {
        std::unique_lock lock(mu_);
        if (items_.size() >= capacity_ && !closed_) {
            ++waitingSenders_;
            notFull_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
            --waitingSenders_;
        }
        if (closed_) return false;
        items_.push_back(std::move(item));
        const bool wake = waitingReceivers_ > 0;
        lock.unlock();
        if (wake) notEmpty_.notify_one();
        return true;
    }

    // Blocks while empty; nullopt once the queue is closed and drained.
    std::optional<T> Receive() {
        std::unique_lock lock(mu_);
        if (items_.empty() && !closed_) {
            ++waitingReceivers_;
            notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
            --waitingReceivers_;
        }
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        const bool wake = waitingSenders_ > 0;
        lock.unlock();
        if (wake) notFull_.notify_one();
        return item;
    }

    std::size_t Len() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

    void Close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

  private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    // A wake-up costs a system call; it is spent only when someone sleeps on the other side.
    int waitingSenders_ = 0;
    int waitingReceivers_ = 0;
    bool closed_ = false;
};

// One MQTT payload exactly as received; any bytes, zero length included.
using TPayload = std::string;

struct TDataFormatProtocol {
    std::string TimeStamp;
    TPayload Buffer;
};

struct TCollectProtocol {
    std::string ModuleName;
    std::string ModuleID;
    TDataFormatProtocol Data;
};

using DriverChan = TBoundedQueue<TPayload>;
using TCollectBUS = TBoundedQueue<TCollectProtocol>;

// Queues are shared by their producer and consumer tasks.
std::shared_ptr<DriverChan> NewDriverChan();
std::shared_ptr<TCollectBUS> NewCollectBUS();

}  // namespace HCollectionBus
