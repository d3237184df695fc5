#include "tavrolune-model/src/intake.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using Clock = std::chrono::steady_clock;
using tavrolune::Result;

namespace {

std::int64_t stamp_ns(const msgs::Time& t) {
    return std::int64_t{t.sec} * 1'000'000'000 + std::int64_t{t.nanosec};
}

std::int64_t clock_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

void AnnouncementClock::note(const msgs::DmaBuffer& frame, Clock::time_point received) {
    const Point point{stamp_ns(frame.header.stamp), clock_ns(received)};
    if (frame.pid == pid_ && !points_.empty() && point.stamp == points_.back().stamp)
        return;  // noted already
    if (frame.pid != pid_ || (!points_.empty() && point.stamp < points_.back().stamp)) {
        points_.clear();
        pid_ = frame.pid;
    }
    points_.push_back(point);
    if (points_.size() > kWindow) points_.pop_front();
}

std::optional<AnnouncementClock::Age> AnnouncementClock::age(const msgs::DmaBuffer& frame,
                                                             Clock::time_point now) const {
    if (frame.pid != pid_ || points_.size() < 2) return std::nullopt;
    const Point& origin = points_.front();
    const std::size_t n = points_.size();
    // This service's nanoseconds per stamp nanosecond: 1, unless a replay plays at another speed.
    // From arrivals half the window apart, whose delays on the way here matter little over that span.
    double slope = 1.0;
    if (n >= 8) {
        std::vector<double> slopes;
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i + half < n; ++i) {
            const Point& a = points_[i];
            const Point& b = points_[i + half];
            slopes.push_back(static_cast<double>(b.received - a.received) /
                             static_cast<double>(b.stamp - a.stamp));
        }
        slope = median(slopes);
        if (!(slope > 0)) return std::nullopt;
    }
    // An announcement arrives after it was made, never before: the earliest arrivals for their
    // stamps draw the producer's time line.
    double offset = std::numeric_limits<double>::infinity();
    std::vector<double> gaps;
    for (std::size_t i = 0; i < n; ++i) {
        const Point& p = points_[i];
        offset = std::min(offset, static_cast<double>(p.received - origin.received) -
                                      slope * static_cast<double>(p.stamp - origin.stamp));
        if (i > 0) gaps.push_back(static_cast<double>(p.stamp - points_[i - 1].stamp));
    }
    const double announced = static_cast<double>(origin.received) + offset +
                             slope * static_cast<double>(stamp_ns(frame.header.stamp) - origin.stamp);
    const double since = std::max(0.0, static_cast<double>(clock_ns(now)) - announced);
    return Age{std::chrono::nanoseconds(static_cast<std::int64_t>(since)),
               std::chrono::nanoseconds(static_cast<std::int64_t>(slope * median(gaps)))};
}

std::optional<AnnouncementClock::Age> AnnouncementClock::late_read(const msgs::DmaBuffer& frame,
                                                                   Clock::time_point now) const {
    const auto known = age(frame, now);
    if (!known || known->period.count() <= 0) return std::nullopt;
    if (known->since_announced < (kProducerBuffers - 2) * known->period) return std::nullopt;
    return known;
}

std::optional<msgs::DmaBuffer> receive_camera_frame(const tavrolune_bus::Subscriber& subscriber,
                                                    std::chrono::nanoseconds timeout,
                                                    AnnouncementClock* announcements) {
    const std::string& key = subscriber.key_expr().as_string();
    std::vector<tavrolune_bus::Sample> queued = subscriber.take_all();
    std::optional<tavrolune_bus::Sample> sample;
    if (!queued.empty()) {
        sample = std::move(queued.back());
        queued.pop_back();
        // The older announcements are dropped; only their times are kept.
        if (announcements != nullptr) {
            for (const tavrolune_bus::Sample& older : queued)
                if (auto frame = msgs::decode<msgs::DmaBuffer>(older.payload.span()))
                    announcements->note(*frame, older.received);
        }
    } else {
        auto next = subscriber.recv_until(Clock::now() + timeout);
        if (!next) {
            if (next.error().kind == tavrolune::ErrorKind::Timeout)
                log::warn(kLogTarget, "timeout receiving camera frame on {}", key);
            else
                log::error(kLogTarget, "error receiving camera frame on {}: {}", key,
                           next.error().to_string());
            return std::nullopt;
        }
        sample = std::move(*next);
    }
    auto frame = msgs::decode<msgs::DmaBuffer>(sample->payload.span());
    if (!frame) {
        log::error(kLogTarget, "Failed to deserialize message: {}", frame.error().to_string());
        return std::nullopt;
    }
    if (announcements != nullptr) announcements->note(*frame, sample->received);
    return std::move(*frame);
}

Result<StreamResolution> learn_stream_resolution(const tavrolune_bus::Session& session,
                                                 const std::string& topic, std::chrono::nanoseconds wait) {
    constexpr std::string_view kFallback = "Cannot determine stream resolution, using normalized coordinates";
    TAVROLUNE_TRY(auto subscriber,
                  session.declare_subscriber(topic).context("Could not declare subscriber on " + topic));
    log::info(kLogTarget, "Declared subscriber on {}", topic);
    auto sample = subscriber.recv_for(std::chrono::duration_cast<Clock::duration>(wait));
    if (!sample) {
        if (sample.error().kind != tavrolune::ErrorKind::Timeout)
            log::warn(kLogTarget, "Failed to receive on {}: {}", topic, sample.error().to_string());
        log::warn(kLogTarget, "{}", kFallback);
        return StreamResolution{};
    }
    auto info = msgs::decode<msgs::CameraInfo>(sample->payload.span());
    if (!info) {
        log::warn(kLogTarget, "Failed to deserialize camera info message: {}", info.error().to_string());
        log::warn(kLogTarget, "{}", kFallback);
        return StreamResolution{};
    }
    const StreamResolution resolution{static_cast<double>(info->width), static_cast<double>(info->height)};
    log::info(kLogTarget, "Found stream resolution: {}x{}", tavrolune::format_float(resolution.width),
              tavrolune::format_float(resolution.height));
    return resolution;
}

}  // namespace tavrolune_model
