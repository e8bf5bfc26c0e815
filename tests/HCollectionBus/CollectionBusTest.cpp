/*
 * Exercises the bounded queues of HCollectionBus: a Send that blocks only when the queue is full,
 * a Receive that blocks while it is empty, order per sender, and Close. NewDriverChan carries
 * strings and NewCollectBUS carries TCollectProtocol records. Blocking is judged with pollUntil
 * and two limits. A short one shows that a call has stayed blocked, and a long one waits for
 * progress that must come.
 */
#include "HCollectionBus/CollectionBus.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using HCollectionBus::TCollectProtocol;

// Polls until the condition holds or the deadline passes; returns the last reading.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The steady clock keeps the deadline unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is read once more at the deadline, so a change at the last moment still
        // counts and a false result means it never held.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Long enough for a blocked call to have shown itself had it not blocked.
constexpr auto kStaysBlocked = 200ms;
// This limit is generous so that slow machines pass; it is only used up when the test fails.
constexpr auto kEventually = 10s;

// The queue holds 128 elements, so sends 0 to 127 return, send 128 blocks, and the counter stops
// at 128.
TEST(HCollectionBusTest, SendBlocksOnlyWhenFullAndOrderIsKept) {
    auto bus = HCollectionBus::NewDriverChan();
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 0; i < 129; ++i) {
            bus->Send(std::to_string(i));
            sent.fetch_add(1);
        }
    });

    // The send on 127 held elements returns; the one on 128 waits.
    ASSERT_TRUE(pollUntil([&] { return sent.load() == 128; }, kEventually)) << sent.load();
    // false is expected here: for 200 ms no further send may complete.
    EXPECT_FALSE(pollUntil([&] { return sent.load() > 128; }, kStaysBlocked));
    EXPECT_EQ(bus->Len(), 128u);

    // Taking "0" frees one slot, so the blocked send of "128" completes and Len is back at 128.
    auto first = bus->Receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "0");
    EXPECT_TRUE(pollUntil([&] { return sent.load() == 129; }, kEventually));
    producer.join();
    EXPECT_EQ(bus->Len(), 128u);

    // The remaining items arrive in send order, from "1" to "128".
    for (int i = 1; i < 129; ++i) {
        auto item = bus->Receive();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, std::to_string(i));
    }
    EXPECT_EQ(bus->Len(), 0u);
}

TEST(HCollectionBusTest, ReceiveWaitsForASend) {
    auto bus = HCollectionBus::NewCollectBUS();
    std::atomic<bool> received{false};
    TCollectProtocol got;
    std::thread consumer([&] {
        auto item = bus->Receive();
        if (item) got = std::move(*item);
        received = true;
    });
    // Nothing has been sent yet, so the consumer must still be waiting after 200 ms.
    EXPECT_FALSE(pollUntil([&] { return received.load(); }, kStaysBlocked));

    // An empty buffer and empty texts travel like any other record.
    bus->Send(TCollectProtocol{"", "", {"", ""}});
    bus->Send(TCollectProtocol{"VX-200", "SN0042", {"2024-03-05T09:15:42.123Z", "{}"}});
    ASSERT_TRUE(pollUntil([&] { return received.load(); }, kEventually));
    consumer.join();
    EXPECT_EQ(got.ModuleName, "");
    EXPECT_EQ(got.Data.Buffer, "");

    auto second = bus->Receive();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->ModuleName, "VX-200");
    EXPECT_EQ(second->ModuleID, "SN0042");
    EXPECT_EQ(second->Data.TimeStamp, "2024-03-05T09:15:42.123Z");
    EXPECT_EQ(second->Data.Buffer, "{}");
}

// 20000 items pass through a 128-slot queue, so the senders block many times while the main thread
// receives.
TEST(HCollectionBusTest, SeveralSendersLoseNothing) {
    constexpr int kSenders = 4;
    constexpr int kEach = 5000;
    auto chan = HCollectionBus::NewDriverChan();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) chan->Send(std::to_string(s) + ":" + std::to_string(i));
        });
    }
    std::vector<int> next(kSenders, 0);
    int outOfOrder = 0;
    for (int n = 0; n < kSenders * kEach; ++n) {
        auto item = chan->Receive();
        ASSERT_TRUE(item.has_value());
        // Each item is "s:i"; the text before the colon picks the sender and the text after it is
        // that sender's index.
        const int s = std::stoi(item->substr(0, item->find(':')));
        const int i = std::stoi(item->substr(item->find(':') + 1));
        // next[s] holds the index expected from sender s. A loss, duplicate or reordering shows up
        // either as a count here or as a final next[s] other than 5000.
        if (i != next[s]) ++outOfOrder;
        next[s] = i + 1;
    }
    // The joins come after all 20000 receives, so no sender is still blocked on a full queue.
    for (auto& t : senders) t.join();
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
    EXPECT_EQ(chan->Len(), 0u);
}

// Close refuses new sends but leaves the queued items receivable, the empty string included. After
// that, each Receive returns an empty optional.
TEST(HCollectionBusTest, CloseDrainsThenEnds) {
    auto chan = HCollectionBus::NewDriverChan();
    chan->Send("a");
    chan->Send("");
    chan->Close();
    EXPECT_FALSE(chan->Send("late"));

    auto a = chan->Receive();
    auto empty = chan->Receive();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*a, "a");
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(chan->Receive().has_value());
    EXPECT_FALSE(chan->Receive().has_value());
}

TEST(HCollectionBusTest, CloseWakesBlockedCalls) {
    auto empty = HCollectionBus::NewDriverChan();
    auto full = HCollectionBus::NewDriverChan();
    // full is filled to capacity so that its next Send blocks.
    for (std::size_t i = 0; i < HCollectionBus::kQueueCapacity; ++i) full->Send("x");

    std::atomic<int> receiveResult{-1}, sendResult{-1};
    std::thread receiver([&] { receiveResult = empty->Receive().has_value() ? 1 : 0; });
    std::thread sender([&] { sendResult = full->Send("y") ? 1 : 0; });
    EXPECT_FALSE(pollUntil([&] { return receiveResult.load() >= 0 || sendResult.load() >= 0; },
                           kStaysBlocked));

    // Close wakes both blocked calls: Receive returns no value, Send returns false, and "y" is
    // never added, so full keeps exactly kQueueCapacity items.
    empty->Close();
    full->Close();
    EXPECT_TRUE(pollUntil([&] { return receiveResult.load() >= 0 && sendResult.load() >= 0; },
                          kEventually));
    receiver.join();
    sender.join();
    EXPECT_EQ(receiveResult.load(), 0);
    EXPECT_EQ(sendResult.load(), 0);
    EXPECT_EQ(full->Len(), HCollectionBus::kQueueCapacity);
}

}  // namespace
