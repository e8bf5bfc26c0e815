#pragma once

#include <atomic>
#include <cstdint>

namespace store {

// Process-wide activity counts shown by the status page. Relaxed atomics: nothing else is
// ordered by them, and an increment must stay one lock-free add on the message path.
class TStore {
public:
    void IncDataReceived() noexcept { dataReceived.fetch_add(1, std::memory_order_relaxed); }
    void IncdataWritten() noexcept { dataWritten.fetch_add(1, std::memory_order_relaxed); }
    int64_t DataReceived() const noexcept { return dataReceived.load(std::memory_order_relaxed); }
    int64_t DataWritten() const noexcept { return dataWritten.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> dataReceived{0};
    std::atomic<int64_t> dataWritten{0};
};

extern TStore Store;

}  // namespace store
