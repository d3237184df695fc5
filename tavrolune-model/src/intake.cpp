/*
 * Turns camera announcements on the bus into decoded DmaBuffer frames, and keeps the record that
 * decides whether a read saw its frame. receive_camera_frame and CameraIntake::next both prefer
 * the newest queued sample and block, through wait_for_sample, only when the queue is empty.
 * CameraIntake passes every sample it takes, queued or waited for, through take, which notes each
 * decodable announcement in log_ before the newest becomes newest_. settle repeats that path until
 * log_ gives a verdict. learn_stream_resolution stands apart: it uses a subscriber that lives only
 * for one camera-information wait.
 */
#include "tavrolune-model/src/intake.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tavrolune-bus/src/send_time.hpp"
#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model {

namespace log = tavrolune::log;
namespace msgs = tavrolune_msgs;
using Clock = std::chrono::steady_clock;
using tavrolune::Result;

namespace {

// The stamp becomes one count of nanoseconds: sec 2 and nanosec 500 give 2000000500. Widening sec
// to 64 bits before the multiply keeps the product from overflowing a 32-bit type.
tavrolune::FrameAnnouncement announcement_of(const msgs::DmaBuffer& frame) {
    return {frame.pid, frame.fd,
            std::int64_t{frame.header.stamp.sec} * 1'000'000'000 + std::int64_t{frame.header.stamp.nanosec}};
}

// The next sample within `timeout`, or nothing after a timeout or a closed queue, each logged.
std::optional<tavrolune_bus::Sample> wait_for_sample(const tavrolune_bus::Subscriber& subscriber,
                                                     std::chrono::nanoseconds timeout) {
    // recv_until takes an absolute deadline, so the relative timeout is turned into one from now.
    auto next = subscriber.recv_until(Clock::now() + timeout);
    if (next) return std::move(*next);
    const std::string& key = subscriber.key_expr().as_string();
    // Only a timeout is a warning; any other receive error, such as a closed queue, is logged as
    // an error with its text.
    if (next.error().kind == tavrolune::ErrorKind::Timeout)
        log::warn(kLogTarget, "timeout receiving camera frame on {}", key);
    else
        log::error(kLogTarget, "error receiving camera frame on {}: {}", key, next.error().to_string());
    return std::nullopt;
}

std::optional<msgs::DmaBuffer> decode_logged(const tavrolune_bus::Sample& sample) {
    auto frame = msgs::decode<msgs::DmaBuffer>(sample.payload.span());
    if (frame) return std::move(*frame);
    log::error(kLogTarget, "Failed to deserialize message: {}", frame.error().to_string());
    return std::nullopt;
}

}  // namespace

std::optional<msgs::DmaBuffer> receive_camera_frame(const tavrolune_bus::Subscriber& subscriber,
                                                    std::chrono::nanoseconds timeout) {
    // The whole queue is drained so older announcements do not wait for the next call; only the
    // last one, the newest, is decoded.
    std::vector<tavrolune_bus::Sample> queued = subscriber.take_all();
    std::optional<tavrolune_bus::Sample> sample;
    if (!queued.empty())
        sample = std::move(queued.back());
    else
        sample = wait_for_sample(subscriber, timeout);
    if (!sample) return std::nullopt;
    return decode_logged(*sample);
}

void CameraIntake::take(std::vector<tavrolune_bus::Sample>& samples) {
    if (samples.empty()) return;
    // Samples the queue had no room for may have been announcements of the buffers being read.
    if (const std::size_t dropped = camera_->dropped(); dropped != dropped_) {
        dropped_ = dropped;
        log_.forget();
    }
    // A producer that fills its buffers ahead of their stamps (the replay) tells when it sent each.
    for (std::size_t i = 0; i + 1 < samples.size(); ++i)
        if (auto frame = msgs::decode<msgs::DmaBuffer>(samples[i].payload.span()))
            log_.note(announcement_of(*frame), samples[i].received, tavrolune_bus::sent_time(samples[i]));
    // newest_ is overwritten even when the last sample does not decode, so an earlier frame not
    // yet handed out is replaced by nothing.
    newest_ = decode_logged(samples.back());
    if (newest_)
        log_.note(announcement_of(*newest_), samples.back().received,
                  tavrolune_bus::sent_time(samples.back()));
}

void CameraIntake::take_queued() {
    // taken_ is a member so its storage is reused from call to call.
    camera_->take_all(taken_);
    take(taken_);
}

std::optional<msgs::DmaBuffer> CameraIntake::next(std::chrono::nanoseconds timeout) {
    take_queued();
    // Nothing new was queued, so block for one sample and send it through take, so it is noted
    // like the queued ones.
    if (!newest_) {
        auto sample = wait_for_sample(*camera_, timeout);
        if (!sample) return std::nullopt;
        taken_.clear();
        taken_.push_back(std::move(*sample));
        take(taken_);
    }
    // exchange hands the frame out and clears newest_, so one frame is never returned twice.
    return std::exchange(newest_, std::nullopt);
}

tavrolune::FrameRead CameraIntake::settle(const msgs::DmaBuffer& frame, Clock::time_point read_end) {
    const tavrolune::FrameAnnouncement announced = announcement_of(frame);
    // An unknown interval counts as zero, leaving kReceiveTimeout as the wait. With a 33 ms
    // interval, 3 × 33 = 99 ms is under 100 ms, so the deadline is read_end + 100 ms; with 50 ms
    // it is read_end + 150 ms.
    const std::chrono::nanoseconds interval = log_.interval(frame.pid).value_or(std::chrono::nanoseconds{0});
    const Clock::time_point deadline =
        read_end + std::max(std::chrono::duration_cast<Clock::duration>(kReceiveTimeout),
                            std::chrono::duration_cast<Clock::duration>(3 * interval));
    for (;;) {
        take_queued();
        // Each pass first notes whatever arrived, then asks the log again, so a sample waited for
        // below is used on the next pass.
        const tavrolune::FrameRead read = log_.read_of(announced, read_end);
        if (read != tavrolune::FrameRead::Undecided) return read;
        auto sample = camera_->recv_until(deadline);
        // On a timeout or a closed queue the last verdict, Undecided, is returned.
        if (!sample) return read;
        taken_.clear();
        taken_.push_back(std::move(*sample));
        take(taken_);
    }
}

Result<StreamResolution> learn_stream_resolution(const tavrolune_bus::Session& session,
                                                 const std::string& topic, std::chrono::nanoseconds wait) {
    constexpr std::string_view kFallback = "Cannot determine stream resolution, using normalized coordinates";
    TAVROLUNE_TRY(auto subscriber,
                  session.declare_subscriber(topic).context("Could not declare subscriber on " + topic));
    log::info(kLogTarget, "Declared subscriber on {}", topic);
    auto sample = subscriber.recv_for(std::chrono::duration_cast<Clock::duration>(wait));
    if (!sample) {
        // A timeout gets only the fallback warning; any other failure logs its reason first.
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
    // width and height are widened to double for the normalized-coordinate arithmetic that uses
    // them.
    const StreamResolution resolution{static_cast<double>(info->width), static_cast<double>(info->height)};
    log::info(kLogTarget, "Found stream resolution: {}x{}", tavrolune::format_float(resolution.width),
              tavrolune::format_float(resolution.height));
    return resolution;
}

}  // namespace tavrolune_model
