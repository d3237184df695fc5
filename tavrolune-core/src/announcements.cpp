/*
 * Keeps a bounded record of each producer's frame announcements and judges from it whether a read
 * of an announced buffer ended before the buffer could be refilled. note appends a point to its
 * producer's deque, replacing the producer heard from least recently once kProducers are followed.
 * read_of and interval look the producer up and rebuild its time line from the current points on
 * every call, so nothing derived is cached between calls.
 */
#include "tavrolune-core/src/announcements.hpp"

#include <algorithm>
#include <limits>

namespace tavrolune {

namespace {

std::int64_t clock_ns(AnnouncementLog::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Returns the upper middle value: nth_element reorders the caller's vector in place, so {4, 1, 3,
// 2} yields index 2 of the sorted order, which is 3.
double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Announcements from which the slope between the clocks is learnt rather than taken as 1.
constexpr std::size_t kSlopePoints = 8;

}  // namespace

double AnnouncementLog::Line::at(std::int64_t stamp) const {
    return origin + slope * static_cast<double>(stamp - origin_stamp);
}

void AnnouncementLog::note(const FrameAnnouncement& announcement, Clock::time_point arrived,
                           std::optional<Clock::time_point> sent) {
    ++notes_;
    Point point{announcement.stamp_ns, announcement.fd, clock_ns(arrived), std::nullopt};
    if (sent) point.sent = clock_ns(*sent);
    auto producer = std::find_if(producers_.begin(), producers_.end(),
                                 [&](const Producer& p) { return p.pid == announcement.pid; });
    // A new pid gets a fresh slot while fewer than kProducers are followed. Otherwise it takes
    // over the slot with the smallest heard and that slot's points are cleared.
    if (producer == producers_.end()) {
        if (producers_.size() < kProducers) {
            producer = producers_.insert(producers_.end(), Producer{});
        } else {
            producer =
                std::min_element(producers_.begin(), producers_.end(),
                                 [](const Producer& a, const Producer& b) { return a.heard < b.heard; });
            producer->points.clear();
        }
        producer->pid = announcement.pid;
    }
    // This is set before the duplicate check, so a repeated announcement still counts as hearing
    // from the producer.
    producer->heard = notes_;
    std::deque<Point>& points = producer->points;
    // The same announcement again (taken twice, or come by two ways): its first arrival stands.
    if (std::any_of(points.begin(), points.end(), [&](const Point& p) { return p.stamp == point.stamp; }))
        return;
    // A stamp older than the newest drops the whole record. Together with the duplicate check this
    // keeps stamps strictly rising, so the stamp differences divided by in line_of are never zero.
    if (!points.empty() && point.stamp < points.back().stamp) points.clear();
    points.push_back(point);
    if (points.size() > kWindow) points.pop_front();
}

void AnnouncementLog::forget() { producers_.clear(); }

const AnnouncementLog::Producer* AnnouncementLog::find(std::uint32_t pid) const {
    const auto producer =
        std::find_if(producers_.begin(), producers_.end(), [&](const Producer& p) { return p.pid == pid; });
    return producer == producers_.end() ? nullptr : &*producer;
}

// Needs at least one point. With kSlopePoints or more, each point is paired with the one half the
// record later (for n = 8, pairs 0-4, 1-5, 2-6 and 3-7). The median ratio of arrival gap to stamp
// gap becomes the slope, which stays 1 when that median is not positive.
AnnouncementLog::Line AnnouncementLog::line_of(const Producer& producer) {
    const std::deque<Point>& points = producer.points;
    const std::size_t n = points.size();
    Line line;
    line.origin_stamp = points.front().stamp;
    // From arrivals half the record apart, whose delays on the way matter little over that span.
    if (n >= kSlopePoints) {
        std::vector<double> slopes;
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i + half < n; ++i) {
            const Point& a = points[i];
            const Point& b = points[i + half];
            slopes.push_back(static_cast<double>(b.arrived - a.arrived) /
                             static_cast<double>(b.stamp - a.stamp));
        }
        const double slope = median(slopes);
        if (slope > 0) line.slope = slope;
    }
    // The line below every arrival, touching the earliest for its stamp.
    double offset = std::numeric_limits<double>::infinity();
    // Takes the lowest arrival left over after the line's rise to each stamp. With slope 1, stamps
    // 0 and 100 arriving at 1000 and 1050 give offsets 0 and -50, so the origin is 950 and the
    // line touches the second arrival.
    for (const Point& p : points)
        offset = std::min(offset, static_cast<double>(p.arrived - points.front().arrived) -
                                      line.slope * static_cast<double>(p.stamp - line.origin_stamp));
    line.origin = static_cast<double>(points.front().arrived) + offset;
    return line;
}

FrameRead AnnouncementLog::read_of(const FrameAnnouncement& frame, Clock::time_point read_end) const {
    const Producer* producer = find(frame.pid);
    if (producer == nullptr) return FrameRead::Forgotten;
    const std::deque<Point>& points = producer->points;
    const auto own = std::find_if(points.begin(), points.end(), [&](const Point& p) {
        return p.stamp == frame.stamp_ns && p.fd == frame.fd;
    });
    if (own == points.end()) return FrameRead::Forgotten;
    const Line line = line_of(*producer);
    const std::int64_t end = clock_ns(read_end);
    bool made_after = false;
    // A later point on the same buffer returns Reannounced even when an earlier later point was
    // already made after the read. Otherwise a sent moment, or failing that the line's estimate,
    // after read_end makes the read Kept.
    for (auto later = own + 1; later != points.end(); ++later) {
        if (later->fd == frame.fd) return FrameRead::Reannounced;
        made_after = made_after ||
                     (later->sent ? *later->sent > end : line.at(later->stamp) > static_cast<double>(end));
    }
    return made_after ? FrameRead::Kept : FrameRead::Undecided;
}

// Multiplies the median gap between consecutive stamps by the learnt slope: stamps 33 ms apart
// give 33 ms at slope 1.
std::optional<std::chrono::nanoseconds> AnnouncementLog::interval(std::uint32_t pid) const {
    const Producer* producer = find(pid);
    if (producer == nullptr || producer->points.size() < 2) return std::nullopt;
    const std::deque<Point>& points = producer->points;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < points.size(); ++i)
        gaps.push_back(static_cast<double>(points[i].stamp - points[i - 1].stamp));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(line_of(*producer).slope * median(gaps)));
}

}  // namespace tavrolune
