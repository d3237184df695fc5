#include "tavrolune-core/src/announcements.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

namespace tavrolune {

void PrintTo(FrameRead read, std::ostream* out) {
    constexpr const char* kNames[] = {"Kept", "Reannounced", "Forgotten", "Undecided"};
    *out << kNames[static_cast<int>(read)];
}

namespace {

using namespace std::chrono_literals;
using Clock = AnnouncementLog::Clock;

// A producer that makes frame k at `start` + k × `every` on the reader's clock, stamps it
// `first_stamp` + k × `stamp_step`, holds it in buffer fd(k) (a ring of four unless told) and
// whose announcement of it arrives delay(k) after it was made.
struct Producer {
    std::uint32_t pid = 7;
    std::int64_t first_stamp = 1'000'000'000;
    std::int64_t stamp_step = 33'333'333;
    std::chrono::nanoseconds every = 33'333'333ns;
    Clock::time_point start = Clock::time_point(1000s);
    std::function<std::int32_t(std::int64_t)> fd = [](std::int64_t k) {
        return static_cast<std::int32_t>(20 + k % 4);
    };
    std::function<std::chrono::nanoseconds(std::int64_t)> delay = [](std::int64_t) { return 200us; };
    // How much earlier than the regular step frame k was stamped (a recording's stamps stray
    // against the moments the recorder took the frames, which its replay keeps to).
    std::function<std::int64_t(std::int64_t)> stamp_early = [](std::int64_t) { return 0; };
    bool tells_sent = false;  // its announcements carry the moment they were sent

    FrameAnnouncement frame(std::int64_t k) const {
        return {pid, fd(k), first_stamp + k * stamp_step - stamp_early(k)};
    }
    Clock::time_point made(std::int64_t k) const { return start + k * every; }
    Clock::time_point after(std::int64_t k, double periods) const {
        return made(k) + std::chrono::duration_cast<std::chrono::nanoseconds>(every * periods);
    }
    void note(AnnouncementLog& log, std::int64_t first, std::int64_t last) const {
        for (std::int64_t k = first; k <= last; ++k)
            log.note(frame(k), made(k) + delay(k), tells_sent ? std::optional(made(k)) : std::nullopt);
    }
};

constexpr std::int64_t kRead = 40;  // the frame read, after 40 announcements that drew the line

TEST(AnnouncementLog, AReadCountsOnceAnAnnouncementMadeAfterItsEndCameAndNoneOfItsBuffer) {
    Producer camera;
    Producer bursty = camera;  // every fifth announcement, the next after the frame read's among them,
                               // held up 40 ms on the way
    bursty.delay = [](std::int64_t k) { return k % 5 == (kRead + 1) % 5 ? 40ms : 200us; };
    Producer caught_up = camera;  // after the frame read, the next sensor frame went into its buffer
    caught_up.fd = [](std::int64_t k) { return static_cast<std::int32_t>(k <= kRead ? 20 + k % 4 : 20); };
    Producer fast_replay = bursty;
    fast_replay.first_stamp = 1'700'000'000'000'000'000;  // a recording's wall-clock stamps
    fast_replay.every = 16'666'667ns;                     // played at twice its speed
    Producer slow_replay = fast_replay;
    slow_replay.every = 66'666'667ns;  // at half its speed
    struct Case {
        const char* name;
        const Producer* producer;
        double read_ends;          // this many periods after the frame read was made
        std::int64_t noted_after;  // announcements come after the frame read's
        FrameRead read;
    };
    const Case cases[] = {
        {"the next frame, made after the read ended", &camera, 0.3, 1, FrameRead::Kept},
        {"nothing made after the read ended yet", &camera, 0.3, 0, FrameRead::Undecided},
        {"the next frame was made before the read ended", &camera, 1.5, 1, FrameRead::Undecided},
        {"the one after it was made after", &camera, 1.5, 2, FrameRead::Kept},
        {"three frames on, no refill yet", &camera, 2.9, 3, FrameRead::Kept},
        {"the next announcement came after the read ended but was made before", &bursty, 1.1, 1,
         FrameRead::Undecided},
        {"a refill by the next sensor frame, before the read ended", &caught_up, 1.5, 1,
         FrameRead::Reannounced},
        {"a refill by the next sensor frame, after the read ended", &caught_up, 0.3, 1,
         FrameRead::Reannounced},
        {"the ring came round to the buffer", &camera, 0.3, 4, FrameRead::Reannounced},
        {"a replay at twice its speed, one frame after", &fast_replay, 0.5, 1, FrameRead::Kept},
        {"a replay at twice its speed, past the next frame", &fast_replay, 1.5, 1, FrameRead::Undecided},
        {"a replay at half its speed, one frame after", &slow_replay, 0.5, 1, FrameRead::Kept},
        {"a replay at half its speed, past the next frame", &slow_replay, 1.5, 1, FrameRead::Undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Producer& p = *c.producer;
        AnnouncementLog log;
        p.note(log, 0, kRead + c.noted_after);
        EXPECT_EQ(log.read_of(p.frame(kRead), p.after(kRead, c.read_ends)), c.read);
    }
}

// A replay decodes the picture after next-but-two into the buffer of the frame read as soon as it
// has sent the frame after that read: a read that ended after that moment may have seen the new
// picture. Where the settling announcement's stamp maps later than it was sent, only the moment
// it carries tells that.
TEST(AnnouncementLog, AReplaysAnnouncementsSettleReadsByTheMomentsTheyWereSent) {
    Producer steady;  // the reader's network thread took every announcement 15 ms late
    steady.first_stamp = 1'700'000'000'000'000'000;
    steady.delay = [](std::int64_t) { return 15ms; };
    Producer straying = steady;  // the frame three after the one read was stamped 20 ms later
                                 // than the others against its send, and came 25 ms late
    straying.stamp_early = [](std::int64_t k) { return k == kRead + 3 ? 0 : 20'000'000; };
    straying.delay = [](std::int64_t k) { return k == kRead + 3 ? 25ms : 200us; };
    Producer loading = steady;  // the delays grew with a machine's load, the newest the longest
    loading.delay = [](std::int64_t k) { return 200us + k * 500us; };
    struct Case {
        const char* name;
        const Producer* producer;
        double read_ends;          // this many periods after the frame read was sent
        std::int64_t noted_after;  // announcements come after the frame read's
        FrameRead by_stamps;       // what the stamps alone tell
        FrameRead by_moments;      // what the moments sent tell
    };
    // From 3 periods on, the buffer was being filled again.
    const Case cases[] = {
        {"every announcement late alike", &steady, 3.15, 3, FrameRead::Kept, FrameRead::Undecided},
        {"a stamp that strays", &straying, 3.3, 3, FrameRead::Kept, FrameRead::Undecided},
        {"growing delays", &loading, 3.3, 3, FrameRead::Kept, FrameRead::Undecided},
        {"the refill announced", &loading, 3.3, 4, FrameRead::Reannounced, FrameRead::Reannounced},
        {"sent after the read ended", &loading, 2.9, 3, FrameRead::Kept, FrameRead::Kept},
        {"sent before it, the next not yet", &loading, 1.5, 1, FrameRead::Kept, FrameRead::Undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool tells_sent : {false, true}) {
            Producer p = *c.producer;
            p.tells_sent = tells_sent;
            AnnouncementLog log;
            p.note(log, 0, kRead + c.noted_after);
            EXPECT_EQ(log.read_of(p.frame(kRead), p.after(kRead, c.read_ends)),
                      tells_sent ? c.by_moments : c.by_stamps)
                << (tells_sent ? "with" : "without") << " the moments sent";
        }
    }
}

TEST(AnnouncementLog, AReadCannotBeToldOnceWhatWasLearntSinceItsFrameIsGone) {
    const Producer camera;
    Producer replay = camera;
    replay.pid = 8;
    Producer begun_again = replay;
    begun_again.first_stamp = replay.first_stamp - 10 * replay.stamp_step;
    begun_again.start = replay.made(kRead + 1);
    const auto read_end = camera.after(kRead, 0.3);
    struct Case {
        const char* name;
        std::function<void(AnnouncementLog&)> then;  // after the frame read and the next were noted
        FrameRead read;
    };
    const Case cases[] = {
        {"nothing more", [](AnnouncementLog&) {}, FrameRead::Kept},
        {"announcements may have been lost", [](AnnouncementLog& log) { log.forget(); },
         FrameRead::Forgotten},
        {"the producer began anew, its stamps going back",
         [&](AnnouncementLog& log) { begun_again.note(log, 0, 1); }, FrameRead::Forgotten},
        {"the frame read taken again", [&](AnnouncementLog& log) { replay.note(log, kRead, kRead); },
         FrameRead::Kept},
        {"the frame read out of the record",
         [&](AnnouncementLog& log) {
             Producer shifted = replay;
             shifted.fd = [](std::int64_t k) { return static_cast<std::int32_t>(100 + k); };
             shifted.note(log, kRead + 2, kRead + 2 + static_cast<std::int64_t>(AnnouncementLog::kWindow));
         },
         FrameRead::Forgotten},
        {"another producer between",
         [&](AnnouncementLog& log) {
             camera.note(log, 0, kRead);
             replay.note(log, kRead + 2, kRead + 2);
         },
         FrameRead::Kept},
        {"more producers than are followed, the replay heard from least recently",
         [&](AnnouncementLog& log) {
             for (std::uint32_t pid = 1; pid <= AnnouncementLog::kProducers; ++pid) {
                 Producer other = camera;
                 other.pid = 100 + pid;
                 other.note(log, 0, 1);
             }
         },
         FrameRead::Forgotten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnnouncementLog log;
        replay.note(log, 0, kRead + 1);
        c.then(log);
        EXPECT_EQ(log.read_of(replay.frame(kRead), read_end), c.read);
    }
    // A frame never noted cannot be told either.
    AnnouncementLog log;
    camera.note(log, 0, kRead - 1);
    camera.note(log, kRead + 1, kRead + 2);
    EXPECT_EQ(log.read_of(camera.frame(kRead), read_end), FrameRead::Forgotten);
}

TEST(AnnouncementLog, TheIntervalOfAProducersAnnouncementsOnTheReadersClock) {
    const Producer camera;
    Producer fast_replay = camera;
    fast_replay.pid = 8;
    fast_replay.every = 16'666'667ns;
    AnnouncementLog log;
    EXPECT_FALSE(log.interval(camera.pid));
    camera.note(log, 0, 0);
    EXPECT_FALSE(log.interval(camera.pid));
    camera.note(log, 1, 1);
    ASSERT_TRUE(log.interval(camera.pid));
    EXPECT_NEAR(static_cast<double>(log.interval(camera.pid)->count()), 33'333'333.0, 1e5);
    fast_replay.note(log, 0, 20);
    ASSERT_TRUE(log.interval(fast_replay.pid));
    EXPECT_NEAR(static_cast<double>(log.interval(fast_replay.pid)->count()), 16'666'667.0, 1e5);
}

}  // namespace
}  // namespace tavrolune
