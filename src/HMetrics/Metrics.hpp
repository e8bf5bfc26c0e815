#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace HMetrics {

// A monotonically rising count; Inc is one relaxed atomic add.
class TCounter {
public:
    void Inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// A family of counters told apart by label values. WithLabelValues looks the series up (and
// creates it) under a lock; callers on a hot path keep the returned reference, which stays
// valid for the life of the process.
class TCounterVec {
public:
    virtual ~TCounterVec() = default;
    virtual TCounter& WithLabelValues(std::initializer_list<std::string_view> values) = 0;
};

// The process-wide registry. Asking twice for the same name returns the same metric, so a
// family is created and registered once however many clients use it.
class TRegistry {
public:
    virtual ~TRegistry() = default;
    virtual TCounter& Counter(std::string_view name, std::string_view help) = 0;
    virtual TCounterVec& CounterVec(std::string_view name, std::string_view help,
                                    std::initializer_list<std::string_view> labelNames) = 0;
    // Prometheus text exposition format 0.0.4, process metrics included.
    virtual std::string Render() const = 0;
};

TRegistry& DefaultRegistry();

}  // namespace HMetrics
