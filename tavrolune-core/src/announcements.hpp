#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// What a reader of another process's frame buffers learns from that producer's announcements:
// whether a read of an announced frame saw that frame, or the buffer may have been filled again
// before the read ended.
namespace tavrolune {

// One announcement of a frame held in a producer's DMA buffer: the producer's process id, the
// buffer's descriptor number in that process and the frame's stamp on the producer's clock, in
// nanoseconds.
struct FrameAnnouncement {
    std::uint32_t pid = 0;
    std::int32_t fd = -1;
    std::int64_t stamp_ns = 0;
    bool operator==(const FrameAnnouncement&) const = default;
};

// What can be told of a read of an announced frame once the read has ended.
enum class FrameRead {
    Kept,         // the buffer held the frame until the read ended
    Reannounced,  // the producer announced the same buffer again: it may have held a newer picture
    Forgotten,    // what was learnt of the producer since the frame is gone: it cannot be told
    Undecided,    // not yet: nothing the producer announced so far was made after the read ended
};

// The announcements of the producers a reader takes frames from, with the moments they reached
// it. A producer may fill a buffer again as soon as it has announced the frame in it (a camera
// whose thread was held off gets a returned buffer back with the very next sensor frame, within
// one frame period), and it announces its frames in the order it made them, each with its own
// stamp. So a read of frame k counts only once an announcement made after the read's end has
// come while none of the same buffer has come since k's: the producer had moved past the read's
// end without refilling the buffer. An announcement of the same buffer refuses the read even when
// it may have been made after the read's end, so that a late estimate of when announcements were
// made can only refuse a good read, not let a spoilt one through.
//
// When an announcement was made is known outright where it came with the moment it was sent. A
// producer whose announcements carry that moment fills a buffer again only once it has sent the
// announcements of every frame it filled before (a replay decoding into its ring): then no refill
// of the buffer read began before an announcement sent after the read's end, and the rule holds
// however late announcements come and whatever the stamps are.
//
// Otherwise the producer's stamps are placed on this reader's clock by the line that runs below
// every announcement's arrival and touches the earliest (an announcement arrives after it was
// made, never before), its slope (1, or a replay's speed) learnt over the last kWindow
// announcements. That line never places an announcement after its own arrival, but it may place
// one as late as that: by the delay on the way of the announcement it touches, and by as much as
// the announcement's own delay where the learnt slope is off or the stamps stray against the
// moments they were sent. So a read is let through wrongly only where the delay of the
// announcement that settles it came to more than the time between that announcement's stamp and
// the moment the refill began, while the refill's own announcement had not come. For a camera
// that time is a frame period or more, less the part of a frame's readout that comes before its
// stamp; a producer that fills buffers ahead of their stamps sends the moment instead.
//
// Not thread-safe: it belongs to one reader's intake.
class AnnouncementLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kWindow = 64;    // announcements kept of each producer
    static constexpr std::size_t kProducers = 4;  // producers followed at once

    // An announcement and the moment it reached the reader. A stamp noted already of the same
    // producer counts once; a stamp before its producer's newest starts that producer's record
    // anew (a replay begun again). A producer beyond kProducers takes the place of the one heard
    // from least recently. `sent` is when the producer sent it, where the announcement told that.
    void note(const FrameAnnouncement& announcement, Clock::time_point arrived,
              std::optional<Clock::time_point> sent = std::nullopt);
    // Announcements may have been lost on the way (a queue that overflowed): everything known of
    // every producer goes, and no read of a frame announced before can be told any more.
    void forget();
    // The read of `frame`, noted before, that ended at `read_end`.
    FrameRead read_of(const FrameAnnouncement& frame, Clock::time_point read_end) const;
    // How far apart the producer's announcements are made, on this reader's clock; nothing while
    // fewer than two of them are known.
    std::optional<std::chrono::nanoseconds> interval(std::uint32_t pid) const;

private:
    struct Point {
        std::int64_t stamp;                // the producer's, nanoseconds
        std::int32_t fd;                   // the buffer announced
        std::int64_t arrived;              // this reader's monotonic clock, nanoseconds
        std::optional<std::int64_t> sent;  // the same clock, where the producer told it
    };
    struct Producer {
        std::uint32_t pid = 0;
        std::deque<Point> points;  // in stamp order, the newest last
        std::uint64_t heard = 0;   // when it was last noted, in notes
    };
    // The producer's time line: where a stamp falls on this reader's clock.
    struct Line {
        std::int64_t origin_stamp = 0;
        double origin = 0;  // this reader's nanoseconds at origin_stamp
        double slope = 1;   // this reader's nanoseconds per stamp nanosecond
        double at(std::int64_t stamp) const;
    };
    static Line line_of(const Producer& producer);
    const Producer* find(std::uint32_t pid) const;

    std::vector<Producer> producers_;
    std::uint64_t notes_ = 0;
};

}  // namespace tavrolune
