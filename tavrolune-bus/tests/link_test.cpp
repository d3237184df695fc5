#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include "tavrolune-bus/src/batch_reader.hpp"
#include "tavrolune-bus/src/link.hpp"
#include "testing/src/testing.hpp"

// Allocations made by this thread while a count is armed (the rest of the binary is not counted).
namespace {
thread_local std::size_t* g_allocations = nullptr;
}  // namespace

void* operator new(std::size_t size) {
    if (g_allocations != nullptr) ++*g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The operator new above takes its memory from malloc, so free is its match; GCC at -O3 sees the
// vectors' new and this free inlined together and takes them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tavrolune_bus;

// What the other end of a link reads: each batch's transport messages, as (kind, SN, size of
// the Frame's messages or the Fragment's payload).
struct Seen {
    wire::TransportKind kind;
    std::uint64_t sn;
    bool first;
    bool more;
    std::size_t bytes;
};

// Takes every whole length-prefixed batch off the front of `stream`, handing each to `batch`.
template <typename Batch>
void take_whole_batches(std::vector<std::uint8_t>& stream, Batch&& batch) {
    std::size_t pos = 0;
    while (stream.size() - pos >= 2) {
        const std::size_t len = stream[pos] | (stream[pos + 1] << 8);
        if (stream.size() - pos - 2 < len) break;
        batch(std::span<const std::uint8_t>(stream.data() + pos + 2, len));
        pos += 2 + len;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Takes every whole batch off the front of `stream`: its transport messages into `seen`, and a
// Fragment's payload onto `carried` when given.
void take_batches(std::vector<std::uint8_t>& stream, std::vector<Seen>& seen,
                  std::vector<std::uint8_t>* carried = nullptr) {
    take_whole_batches(stream, [&](std::span<const std::uint8_t> batch) {
        codec::Reader r{batch};
        wire::TransportMessage m;
        if (!wire::decode_transport(r, m)) return;
        if (m.kind == wire::TransportKind::Frame) {
            seen.push_back({m.kind, m.frame.sn, false, false, r.remaining()});
        } else if (m.kind == wire::TransportKind::Fragment) {
            seen.push_back(
                {m.kind, m.fragment.sn, m.fragment.first, m.fragment.more, m.fragment_payload.size()});
            if (carried != nullptr)
                carried->insert(carried->end(), m.fragment_payload.begin(), m.fragment_payload.end());
        }
    });
}

std::vector<Seen> read_batches(int fd, std::size_t want) {
    std::vector<std::uint8_t> stream;
    std::vector<Seen> seen;
    std::uint8_t buffer[65536];
    while (seen.size() < want) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        stream.insert(stream.end(), buffer, buffer + n);
        take_batches(stream, seen);
    }
    return seen;
}

TEST(Link, FramesAndFragmentsTakeConsecutiveSequenceNumbersThatWrap) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    tavrolune::UniqueFd reader{fds[1]};
    Link link{tavrolune::UniqueFd{fds[0]}, [](bool) {}, [] {}};
    link.configure(2048, wire::sn_mask(2), 0x0FFFFFFE, 1 << 20);
    const std::vector<std::uint8_t> small(10, 1);
    const std::vector<std::uint8_t> large(5000, 2);  // three fragments of a 2048-byte batch
    auto push = [](const std::vector<std::uint8_t>& payload) {
        return [&payload](codec::Writer& w) {
            wire::encode_push_head(w, "k", wire::kDefaultQos, Encoding{}, payload.size());
        };
    };
    ASSERT_EQ(link.send(push(small), small, 8, CongestionControl::Block, false, true), SendResult::Sent);
    ASSERT_EQ(link.send(push(large), large, 8, CongestionControl::Block, false, true), SendResult::Sent);
    ASSERT_EQ(link.send(push(small), small, 8, CongestionControl::Block, false, true), SendResult::Sent);
    const auto seen = read_batches(reader.get(), 5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].kind, wire::TransportKind::Frame);
    EXPECT_EQ(seen[0].sn, 0x0FFFFFFEu);
    for (std::size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].kind, wire::TransportKind::Fragment);
        EXPECT_EQ(seen[i].first, i == 1);
        EXPECT_EQ(seen[i].more, i < 3);
        EXPECT_LE(seen[i].bytes + 8, 2048u);
    }
    EXPECT_EQ(seen[1].sn, 0x0FFFFFFFu);
    EXPECT_EQ(seen[2].sn, 0u);
    EXPECT_EQ(seen[3].sn, 1u);
    EXPECT_EQ(seen[4].kind, wire::TransportKind::Frame);
    EXPECT_EQ(seen[4].sn, 2u);
    // The fragments carry the whole message: header, key, length and the 5000 bytes.
    EXPECT_GT(seen[1].bytes + seen[2].bytes + seen[3].bytes, large.size());
}

TEST(Link, ALargeMessageTheSocketTakesInPartGoesOnFromTheQueueBeforeWhatCameAfter) {
    // A message that does not fit a batch is written from the caller's bytes while nothing is
    // queued before it. When the socket takes only part of it, the rest is queued for the network
    // thread (Drop), or written as the other end reads (Block); either way the fragments arrive
    // whole, in sequence, and ahead of the message put after them.
    for (const auto congestion : {CongestionControl::Drop, CongestionControl::Block}) {
        SCOPED_TRACE(congestion == CongestionControl::Drop ? "Drop" : "Block");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const int small_buffer = 4096;
        ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer), 0);
        tavrolune::UniqueFd reader{fds[1]};
        std::atomic<int> handed_over{0};
        Link link{tavrolune::UniqueFd{fds[0]}, [&](bool b) { handed_over += b ? 1 : 0; }, [] {}};
        link.configure(2048, wire::sn_mask(2), 5, 1 << 20);
        std::vector<std::uint8_t> large(100 * 1000);
        for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
        const std::vector<std::uint8_t> small(10, 1);
        auto push = [](const std::vector<std::uint8_t>& payload) {
            return [&payload](codec::Writer& w) {
                wire::encode_push_head(w, "k", wire::kDefaultQos, Encoding{}, payload.size());
            };
        };
        std::vector<Seen> seen;
        std::vector<std::uint8_t> carried;  // the fragments' payloads, in order
        std::thread reading([&] {
            std::vector<std::uint8_t> stream;
            std::uint8_t buffer[1500];
            while (seen.empty() || seen.back().kind != wire::TransportKind::Frame) {
                const ssize_t n = ::recv(reader.get(), buffer, sizeof buffer, 0);
                if (n <= 0) return;
                stream.insert(stream.end(), buffer, buffer + n);
                take_batches(stream, seen, &carried);
                // A slow reader: the writer finds the socket full again and again.
                std::this_thread::yield();
            }
        });
        ASSERT_EQ(link.send(push(large), large, 8, congestion), SendResult::Sent);
        ASSERT_EQ(link.send(push(small), small, 8, congestion, false, true), SendResult::Sent);
        // What is left waits for the network thread, which here is this thread.
        if (congestion == CongestionControl::Drop) {
            EXPECT_GT(handed_over.load(), 0);
        }
        ASSERT_TRUE(tavrolune_testing::wait_until(
            [&] {
                link.on_writable();
                return link.unwritten() == 0;
            },
            std::chrono::seconds(10)));
        reading.join();
        ASSERT_GE(seen.size(), 2u);
        const std::size_t fragments = seen.size() - 1;
        for (std::size_t i = 0; i < fragments; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].kind, wire::TransportKind::Fragment);
            EXPECT_EQ(seen[i].sn, 5 + i);
            EXPECT_EQ(seen[i].first, i == 0);
            EXPECT_EQ(seen[i].more, i + 1 < fragments);
        }
        EXPECT_EQ(seen.back().kind, wire::TransportKind::Frame);
        EXPECT_EQ(seen.back().sn, 5 + fragments);
        // The payload is the message's last bytes, unchanged.
        ASSERT_GT(carried.size(), large.size());
        EXPECT_TRUE(std::equal(large.begin(), large.end(),
                               carried.end() - static_cast<std::ptrdiff_t>(large.size())));
    }
}

TEST(Link, LargeMessagesFillTheQueueWithoutCopyingItForEachOne) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    tavrolune::UniqueFd reader{fds[1]};
    Link link{tavrolune::UniqueFd{fds[0]}, [](bool) {}, [] {}};
    link.configure(65535, wire::sn_mask(2), 0, 4u << 20);
    const std::vector<std::uint8_t> payload(64 * 1024, 4);  // two fragments each
    auto encode = [&](codec::Writer& w) {
        wire::encode_push_head(w, "k", wire::kDefaultQos, Encoding{}, payload.size());
    };
    // Nobody reads: after the socket's buffer, 64 messages queue up. Growing the queue one
    // message at a time would reallocate (and copy) it for each of them.
    std::size_t allocations = 0;
    g_allocations = &allocations;
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(link.send(encode, payload, 8, CongestionControl::Drop), SendResult::Sent);
    g_allocations = nullptr;
    EXPECT_LT(allocations, 16u);
}

// A link whose other end this test reads, with the timer of its deferred writes and the wait for
// a full socket to take more, which the test serves as the network thread would.
struct DeferredLink {
    tavrolune::UniqueFd reader;
    int writer = -1;  // owned by the link
    std::shared_ptr<std::atomic<bool>> blocked = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DeferredWrites> deferred;
    std::shared_ptr<Link> link;

    static DeferredLink open(std::size_t queue_limit) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        DeferredLink d;
        d.reader = tavrolune::UniqueFd{fds[1]};
        d.writer = fds[0];
        d.deferred = std::make_shared<DeferredWrites>();
        EXPECT_TRUE(d.deferred->open());
        d.link = std::make_shared<Link>(
            tavrolune::UniqueFd{fds[0]}, [blocked = d.blocked](bool on) { *blocked = on; }, [] {}, nullptr,
            d.deferred);
        d.link->configure(65535, wire::sn_mask(2), 0, queue_limit);
        return d;
    }
    // Makes the writes that fall due, and those left for when the socket takes more (its reader
    // may lag behind on a busy machine), until `done()`, at most `timeout`.
    bool serve_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return tavrolune_testing::wait_until(
            [&] {
                pollfd p[2] = {{deferred->fd(), POLLIN, 0}, {writer, POLLOUT, 0}};
                const nfds_t watched = blocked->load() ? 2 : 1;
                if (::poll(p, watched, 10) > 0) {
                    if ((p[0].revents & POLLIN) != 0)
                        for (const auto& due : deferred->take_due()) due.link->write_due(due.deferral);
                    if (watched == 2 && (p[1].revents & POLLOUT) != 0) link->on_writable();
                }
                return done();
            },
            timeout);
    }
};

TEST(Link, AStreamOfSmallMessagesGoesOutInFewBatchesAndItsTailWhenItsWriteFallsDue) {
    auto d = DeferredLink::open(1 << 20);
    auto& link = d.link;
    const std::vector<std::uint8_t> small(10, 1);
    auto encode = [&](codec::Writer& w) {
        wire::encode_push_head(w, "k", wire::kDefaultQos, Encoding{}, small.size());
    };
    std::vector<std::uint8_t> one;
    codec::Writer measure{one};
    encode(measure);
    const std::size_t message = one.size() + small.size();

    constexpr std::size_t kMessages = 1000;
    std::atomic<std::size_t> batches{0};
    std::atomic<std::size_t> arrived{0};
    std::thread reading([&] {
        std::vector<std::uint8_t> stream;
        std::vector<Seen> seen;
        std::uint8_t buffer[65536];
        std::size_t bytes = 0;
        while (bytes < kMessages * message) {
            const ssize_t n = ::recv(d.reader.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            stream.insert(stream.end(), buffer, buffer + n);
            take_batches(stream, seen);
            for (; batches < seen.size(); ++batches) bytes += seen[batches].bytes;
            arrived = bytes / message;
        }
    });
    for (std::size_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(link->send(encode, small, 8, CongestionControl::Block), SendResult::Sent);
    // This thread serves the timer, as the network thread would: what the last puts left for later
    // goes out when it falls due, with nothing else sent after it.
    const bool all = d.serve_until([&] { return arrived.load() == kMessages; }, std::chrono::seconds(10));
    link->close();
    reading.join();
    ASSERT_TRUE(all) << arrived.load() << " of " << kMessages << " arrived";
    EXPECT_LT(batches.load(), kMessages / 2);
}

TEST(Link, MessagesOfAStreamingSenderAndAnOccasionalOneArriveWholeEachInItsOrder) {
    // A small queue: the streaming sender, the link's usual one, also waits for room.
    auto d = DeferredLink::open(256 * 1024);
    auto& link = d.link;
    // Each payload names its sender and its place in that sender's order.
    auto send = [&](std::uint32_t sender, std::uint32_t seq) {
        std::uint32_t payload[2] = {sender, seq};
        const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(payload),
                                                  sizeof payload};
        return link->send(
            [&](codec::Writer& w) {
                wire::encode_push_head(w, "k", wire::kDefaultQos, Encoding{}, bytes.size());
            },
            bytes, 8, CongestionControl::Block);
    };
    constexpr std::uint32_t kStreamed = 40000, kOccasional = 400;
    std::atomic<std::uint32_t> arrived{0};
    std::uint32_t next[2] = {0, 0};
    std::size_t out_of_order = 0;
    std::thread reading([&] {
        std::vector<std::uint8_t> stream;
        std::uint8_t buffer[65536];
        while (arrived.load() < kStreamed + kOccasional) {
            const ssize_t n = ::recv(d.reader.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            stream.insert(stream.end(), buffer, buffer + n);
            take_whole_batches(stream, [&](std::span<const std::uint8_t> batch) {
                codec::Reader r{batch};
                wire::TransportMessage t;
                wire::NetworkMessage m;
                if (!wire::decode_transport(r, t) || t.kind != wire::TransportKind::Frame) return;
                while (!r.empty() && wire::decode_network(r, m)) {
                    std::uint32_t payload[2] = {0, 0};
                    const bool whole = m.push.body.payload.size() == sizeof payload;
                    if (whole) std::memcpy(payload, m.push.body.payload.data(), sizeof payload);
                    if (!whole || payload[0] > 1 || payload[1] != next[payload[0]]) ++out_of_order;
                    next[payload[0] & 1] = payload[1] + 1;
                    ++arrived;
                }
            });
        }
    });
    std::atomic<bool> streamed{false};
    std::thread streaming([&] {
        for (std::uint32_t i = 0; i < kStreamed; ++i)
            if (send(0, i) != SendResult::Sent) return;
        streamed = true;
    });
    std::thread occasional([&] {
        for (std::uint32_t i = 0; i < kOccasional; ++i) {
            if (send(1, i) != SendResult::Sent) return;
            std::this_thread::yield();
        }
    });
    // This thread serves the timer, as the network thread would, and so takes the lock too.
    const bool all =
        d.serve_until([&] { return arrived.load() == kStreamed + kOccasional; }, std::chrono::seconds(30));
    streaming.join();
    occasional.join();
    link->close();
    reading.join();
    EXPECT_TRUE(streamed.load());
    ASSERT_TRUE(all) << arrived.load() << " of " << kStreamed + kOccasional << " arrived";
    EXPECT_EQ(out_of_order, 0u);
}

TEST(Link, DropRefusesAndBlockWaitsWhenTheQueueIsFull) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    tavrolune::UniqueFd reader{fds[1]};
    std::atomic<bool> blocked{false};
    Link link{tavrolune::UniqueFd{fds[0]}, [&](bool b) { blocked = b; }, [] {}};
    link.configure(65535, wire::sn_mask(2), 0, 64 * 1024);
    const std::vector<std::uint8_t> payload(32 * 1024, 3);
    auto encode = [&](codec::Writer& w) {
        wire::encode_push_head(w, "k", wire::kDefaultQos, Encoding{}, payload.size());
    };
    // Nobody reads: the socket fills, then the queue.
    SendResult last = SendResult::Sent;
    for (int i = 0; i < 10000 && last == SendResult::Sent; ++i)
        last = link.send(encode, payload, 8, CongestionControl::Drop, false, true);
    EXPECT_EQ(last, SendResult::Dropped);
    EXPECT_TRUE(blocked);
    // A blocking put waits until the link closes (or, in real use, until the socket drains).
    std::atomic<bool> returned{false};
    SendResult blocking = SendResult::Sent;
    std::thread sender([&] {
        blocking = link.send(encode, payload, 8, CongestionControl::Block);
        returned = true;
    });
    EXPECT_FALSE(
        tavrolune_testing::wait_until([&] { return returned.load(); }, std::chrono::milliseconds(100)));
    link.close();
    sender.join();
    EXPECT_EQ(blocking, SendResult::Closed);
}

// Two links share one scratch buffer; each one's batches arrive cut at odd places, the reads of
// the two interleaved, and every batch comes out whole and in order.
TEST(BatchReader, LinksSharingTheScratchKeepTheirCutBatchesApart) {
    int a[2];
    int b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    tavrolune::UniqueFd a_in{a[0]}, a_out{a[1]}, b_in{b[0]}, b_out{b[1]};
    // A stream of batches of 1 to 3 bytes' worth of a letter, then the same cut in pieces.
    auto stream = [](char letter, int batches) {
        std::vector<std::uint8_t> out;
        for (int i = 0; i < batches; ++i) {
            const std::size_t len = 1 + static_cast<std::size_t>(i) % 3 * 700;
            out.push_back(static_cast<std::uint8_t>(len & 0xFF));
            out.push_back(static_cast<std::uint8_t>(len >> 8));
            out.insert(out.end(), len, static_cast<std::uint8_t>(letter + i % 20));
        }
        return out;
    };
    const auto a_stream = stream('a', 30);
    const auto b_stream = stream('A', 30);
    ReadScratch scratch;
    BatchReader a_reader, b_reader;
    std::vector<std::vector<std::uint8_t>> a_seen, b_seen;
    std::size_t a_sent = 0, b_sent = 0;
    const std::size_t cuts[] = {1, 3, 701, 1000, 2, 1403, 5, 999};
    for (std::size_t round = 0; a_sent < a_stream.size() || b_sent < b_stream.size(); ++round) {
        const std::size_t cut = cuts[round % std::size(cuts)];
        const std::size_t a_n = std::min(cut, a_stream.size() - a_sent);
        const std::size_t b_n = std::min(cut + 7, b_stream.size() - b_sent);
        ASSERT_EQ(::send(a_out.get(), a_stream.data() + a_sent, a_n, 0), static_cast<ssize_t>(a_n));
        ASSERT_EQ(::send(b_out.get(), b_stream.data() + b_sent, b_n, 0), static_cast<ssize_t>(b_n));
        a_sent += a_n;
        b_sent += b_n;
        (void)a_reader.read(a_in.get(), scratch, [&](std::span<const std::uint8_t> batch) {
            a_seen.emplace_back(batch.begin(), batch.end());
            return true;
        });
        (void)b_reader.read(b_in.get(), scratch, [&](std::span<const std::uint8_t> batch) {
            b_seen.emplace_back(batch.begin(), batch.end());
            return true;
        });
    }
    ASSERT_EQ(a_seen.size(), 30u);
    ASSERT_EQ(b_seen.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const std::size_t len = 1 + i % 3 * 700;
        EXPECT_EQ(a_seen[i], std::vector<std::uint8_t>(len, static_cast<std::uint8_t>('a' + i % 20)));
        EXPECT_EQ(b_seen[i], std::vector<std::uint8_t>(len, static_cast<std::uint8_t>('A' + i % 20)));
    }
    EXPECT_EQ(a_reader.kept(), 0u);
    EXPECT_EQ(b_reader.kept(), 0u);
}

}  // namespace
