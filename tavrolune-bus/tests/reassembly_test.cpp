// Fragments put back together into reused message buffers, within the memory budget.

#include "tavrolune-bus/src/reassembly.hpp"
#include "testing/src/testing.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <numeric>

namespace {

using namespace tavrolune_bus;
using namespace tavrolune_bus::detail;
using Bytes8 = std::vector<std::uint8_t>;

constexpr std::uint64_t kMask = 0x0FFFFFFF;
constexpr std::size_t kChunk = 65000;  // a fragment's payload, as a 64 KiB batch carries it

Bytes8 pattern(std::size_t size, std::uint8_t seed) {
    Bytes8 bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// Feeds `message` in fragments from sequence number `sn` on; returns the outcome of the last.
Reassembly::Outcome feed(Reassembly& r, const Bytes8& message, std::uint64_t& sn,
                         std::size_t chunk = kChunk) {
    Reassembly::Outcome out;
    for (std::size_t at = 0; at < message.size(); at += chunk) {
        const std::size_t n = std::min(chunk, message.size() - at);
        wire::FragmentHeader f{
            .reliable = true, .more = at + n < message.size(), .first = at == 0, .drop = false, .sn = sn};
        sn = (sn + 1) & kMask;
        out = r.on_fragment(f, {message.data() + at, n}, kMask, true);
        if (!out.dropped.empty()) return out;
    }
    return out;
}

TEST(Reassembly, MessagesOfChangingSizesArriveWholeWhileEarlierOnesAreStillHeld) {
    auto pool = BufferPool::create();
    ReassemblyBudget budget{64u << 20, pool};
    Reassembly r{budget, 1u << 30, "test"};
    std::uint64_t sn = 0;
    // Larger, smaller, much larger, and the same again: room made from the previous message's
    // size is either too much or too little; the buffers of released messages come back.
    const std::size_t sizes[] = {200'000, 50'000, 1u << 20, 300'000, 300'000, 10, 3u << 20, 1u << 20};
    std::vector<std::pair<Bytes8, std::shared_ptr<const Bytes8>>> held;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        Bytes8 message = pattern(sizes[i], static_cast<std::uint8_t>(i));
        auto out = feed(r, message, sn);
        ASSERT_TRUE(out.dropped.empty()) << out.dropped;
        ASSERT_TRUE(out.message);
        EXPECT_TRUE(*out.message == message);
        EXPECT_EQ(budget.used(), 0u) << "a whole message leaves the budget";
        held.emplace_back(std::move(message), std::move(out.message));
        // Every other message is let go at once: its buffer may serve the next one.
        if (i % 2 == 1) held.pop_back();
        for (const auto& [expected, got] : held) ASSERT_TRUE(*got == expected);
    }
    held.clear();
    EXPECT_GT(pool->kept_bytes(), 0u);
    EXPECT_LE(pool->kept_bytes(), BufferPool::kMaxBytes);
    // Unused for a while, they go back to the allocator.
    pool->release_idle(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(pool->kept_bytes(), 0u);
}

TEST(Reassembly, APartialMessageIsChargedForItsRoomAndGivesItBackWhenDropped) {
    struct Case {
        std::string_view name;
        std::size_t budget;
        std::size_t max_message;
        std::size_t size;  // of the message fed
        std::string_view dropped;
    };
    const Case cases[] = {
        {"within both bounds", 4u << 20, 1u << 30, 3u << 20, ""},
        {"larger than one message may be", 64u << 20, 1u << 20, (1u << 20) + 1,
         "a message larger than 1048576 bytes"},
        {"larger than the budget", 1u << 20, 1u << 30, 2u << 20,
         "does not fit the memory for partial messages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReassemblyBudget budget{c.budget, BufferPool::create()};
        Reassembly r{budget, c.max_message, "test"};
        std::uint64_t sn = 0;
        const Bytes8 message = pattern(c.size, 3);
        Reassembly::Outcome out;
        for (std::size_t at = 0; at < message.size() && out.dropped.empty(); at += kChunk) {
            const std::size_t n = std::min(kChunk, message.size() - at);
            const bool more = at + n < message.size();
            out = r.on_fragment({.reliable = true, .more = more, .first = at == 0, .drop = false, .sn = sn++},
                                {message.data() + at, n}, kMask, true);
            // While it comes: charged for at least what came, never past the budget.
            if (more && out.dropped.empty()) {
                EXPECT_GE(r.held(), at + n);
                EXPECT_LE(budget.used(), c.budget);
            }
        }
        if (c.dropped.empty()) {
            ASSERT_TRUE(out.message);
            EXPECT_TRUE(*out.message == message);
        } else {
            EXPECT_NE(out.dropped.find(c.dropped), std::string::npos) << out.dropped;
            EXPECT_FALSE(out.message);
        }
        EXPECT_EQ(budget.used(), 0u);
        EXPECT_EQ(r.held(), 0u);
    }
}

TEST(Reassembly, TheLargestPartialMessageGoesFirst) {
    ReassemblyBudget budget{4u << 20, BufferPool::create()};
    Reassembly small{budget, 1u << 30, "small"};
    Reassembly large{budget, 1u << 30, "large"};
    std::uint64_t small_sn = 0;
    std::uint64_t large_sn = 0;
    const Bytes8 chunk(kChunk, 0x5A);
    // The large one holds most of the budget; the small one then needs more than is left.
    while (large.held() < (3u << 20))
        ASSERT_TRUE(
            large
                .on_fragment(
                    {.reliable = true, .more = true, .first = large_sn == 0, .drop = false, .sn = large_sn++},
                    chunk, kMask, true)
                .dropped.empty());
    const Bytes8 message = pattern(2u << 20, 9);
    auto out = feed(small, message, small_sn);
    ASSERT_TRUE(out.dropped.empty()) << out.dropped;
    ASSERT_TRUE(out.message);
    EXPECT_TRUE(*out.message == message);
    EXPECT_EQ(large.held(), 0u);
    // Its next fragment finds the start of its message gone.
    EXPECT_FALSE(
        large
            .on_fragment({.reliable = true, .more = false, .first = false, .drop = false, .sn = large_sn++},
                         chunk, kMask, true)
            .message);
}

}  // namespace

namespace {

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Endless messages on several links, each dropped in turn when the links together hold the
// budget: no fragment costs more fresh memory than its own bytes and one copy of what a small
// buffer held, counted in page faults (which a loaded machine does not change, and which some
// virtual machines make dear).
TEST(Reassembly, NoFragmentOfAnEndlessMessageFaultsInMoreThanItsShare) {
    constexpr std::size_t kBudget = 64u << 20;
    constexpr long kPage = 4096;
    ReassemblyBudget budget{kBudget, BufferPool::create()};
    std::vector<std::unique_ptr<Reassembly>> links;
    for (int i = 0; i < 4; ++i) links.push_back(std::make_unique<Reassembly>(budget, 1u << 30, "endless"));
    std::vector<std::uint64_t> sns(links.size(), 0);
    const Bytes8 chunk(kChunk, 0x5A);
    const long share = static_cast<long>(Reassembly::kLargeRoom + 2 * kChunk) / kPage + 16;
    long most = 0;
    std::size_t drops = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t i = static_cast<std::size_t>(round) % links.size();
        const long before = minor_faults();
        // Without First markers, a fragment after a drop starts the next message.
        auto out = links[i]->on_fragment(
            {.reliable = true, .more = true, .first = false, .drop = false, .sn = sns[i]++}, chunk, kMask,
            false);
        most = std::max(most, minor_faults() - before);
        // A fragment taken is charged, also in a buffer left from a message given up.
        if (out.dropped.empty()) {
            ASSERT_GE(links[i]->held(), kChunk);
        } else {
            ++drops;
        }
        for (const auto& link : links) drops += link->held() == 0 ? 1 : 0;
        ASSERT_LE(budget.used(), kBudget);
    }
    EXPECT_GT(drops, 0u) << "the budget made the links give up their messages";
    if (tavrolune_testing::kAddressSanitizer) GTEST_SKIP() << tavrolune_testing::kAsanMemoryReason;
    EXPECT_LE(most, share);
}

// A stream of like messages above a mebibyte, each released before the next: from the third on,
// the channel's messages go into a buffer the pool kept, whose pages are there already, instead
// of fresh memory (page faults, which a loaded machine does not change).
TEST(Reassembly, LikeLargeMessagesGoOnInAKeptBuffer) {
    constexpr long kPage = 4096;
    ReassemblyBudget budget{64u << 20, BufferPool::create()};
    Reassembly r{budget, 1u << 30, "large"};
    const Bytes8 message = pattern(Reassembly::kLargeRoom * 2, 3);
    std::uint64_t sn = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const long before = minor_faults();
        auto out = feed(r, message, sn);
        const long faults = minor_faults() - before;
        ASSERT_TRUE(out.message);
        EXPECT_EQ(*out.message, message);
        out.message.reset();  // its samples are gone: the buffer goes back to the pool
        if (i >= 2) {
            EXPECT_LT(faults, static_cast<long>(message.size()) / kPage / 8);
        }
    }
}

}  // namespace
