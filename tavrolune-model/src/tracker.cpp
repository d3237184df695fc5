/*
 * Turns each frame's detections into tracked boxes. Tracker::update predicts every track's Kalman
 * state, then calls match twice: first with high_conf as the score floor, then with 0 so the
 * remaining boxes may match. It then drops tracks whose last update plus the lifespan lies before
 * the frame time, and starts tracks from confident boxes left unmatched. box_matched_ and
 * track_matched_ are shared by both match calls, so anything matched in the first stage is
 * kNoMatch in the second. run_detection decodes a frame and maps either the raw boxes or the
 * tracked boxes to OutputBox, looking up label names.
 */
#include "tavrolune-model/src/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/assignment.hpp"
#include "tavrolune-model/src/nms.hpp"

namespace tavrolune_model::tracker {

namespace {

// The detection step logs as the service itself.
constexpr std::string_view kServiceTarget = "tavrolune_model";

// IoU as the association measures it: overlaps of 0.00001 or less, and unions as small, count as
// none.
float association_iou(const std::array<float, 4>& track, const decode::DetectBox& box) {
    // The intersection is bounded by the larger left/top edge and the smaller right/bottom edge;
    // the track array is read in the order xmin, ymin, xmax, ymax.
    const float left = nms::max_ignoring_nan(box.xmin, track[0]);
    const float top = nms::max_ignoring_nan(box.ymin, track[1]);
    const float right = nms::min_ignoring_nan(box.xmax, track[2]);
    const float bottom = nms::min_ignoring_nan(box.ymax, track[3]);
    float w = right - left;
    float h = bottom - top;
    // The negated test catches both a negative extent (disjoint boxes) and NaN, so both give zero.
    // For example, track x 0..1 and box x 2..3 give w = -1, clamped to 0.
    if (!(w >= 0)) w = 0;
    if (!(h >= 0)) h = 0;
    const float inter = w * h;
    if (inter <= 0.00001f) return 0;
    // Worked case: two unit squares offset by 0.5 in x give inter 0.5 and union 1 + 1 - 0.5 = 1.5,
    // so IoU = 1/3.
    const float track_area = (track[2] - track[0]) * (track[3] - track[1]);
    const float box_area = (box.xmax - box.xmin) * (box.ymax - box.ymin);
    const float union_area = (track_area + box_area) - inter;
    // A NaN area makes this test false, so the result is NaN; build_cost_matrix passes that on,
    // and match discards it.
    if (union_area <= 0.00001f) return 0;
    return inter / union_area;
}

// Seconds as a whole number of nanoseconds, by a single-precision product: negative and NaN give 0,
// too large values the maximum.
std::uint64_t lifespan_ns(float seconds) {
    // 0.5 s gives 5e8 ns. The bound is 2^64, since converting a float at or above it (or infinity)
    // to uint64 is undefined.
    const float ns = seconds * 1'000'000'000.0f;
    if (!(ns > 0)) return 0;
    if (ns >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ns);
}

// Formats the eight filter values as "[a, b, ...]" for the trace log of a match.
std::string mean_form(const std::array<float, 8>& mean) {
    std::string out = "[";
    for (std::size_t i = 0; i < mean.size(); ++i)
        out += (i > 0 ? ", " : "") + tavrolune::format_float_detailed(mean[i]);
    return out + "]";
}

}  // namespace

// ---- identities ----

std::string Uuid::to_string() const {
    std::string out;
    // 32 hex digits plus 4 dashes.
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4, 2, 2, 2 and 6
        // bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        tavrolune::append_hex(out, bytes[i]);
    }
    return out;
}

Uuid as_version4(std::array<std::uint8_t, 16> bytes) noexcept {
    // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
    // (the variant): 0xFF gives 0x4F and 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid{bytes};
}

Uuid random_uuid() {
    // Being thread_local, each thread draws from its own device, so random_uuid needs no lock.
    thread_local std::random_device source;  // getrandom(2) or the CPU's generator
    std::array<std::uint8_t, 16> bytes{};
    // Four 32-bit draws fill the 16 bytes, each word spread lowest byte first.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = source();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return as_version4(bytes);
}

// ---- tracks ----

Tracklet new_tracklet(const decode::DetectBox& box, Uuid id, std::uint64_t frame_time, float update_factor) {
    Tracklet t;
    t.id = id;
    t.last_box = box;
    // The mask coefficients are dropped because the track keeps only geometry, score and label.
    t.last_box.mask_coeff.reset();
    t.created = frame_time;
    t.last_updated = frame_time;
    t.filter = new_state(box, update_factor);
    // The starting frame counts as the first frame of the track's life; created and last_updated
    // both start at frame_time.
    t.lifetime = 1;
    return t;
}

void predict_tracklet(Tracklet& track) { predict(track.filter); }

void update_tracklet(Tracklet& track, const decode::DetectBox& box, std::uint64_t frame_time) {
    ++track.lifetime;
    track.last_updated = frame_time;
    track.last_box = box;
    track.last_box.mask_coeff.reset();
    (void)correct(track.filter, box);  // a singular innovation leaves the prediction standing
}

std::vector<float> build_cost_matrix(std::span<const Tracklet> tracks,
                                     std::span<const decode::DetectBox> boxes,
                                     const std::vector<bool>& box_matched,
                                     const std::vector<bool>& track_matched, float min_score,
                                     float iou_gate) {
    const std::size_t n = boxes.size();
    const std::size_t t = tracks.size();
    const std::size_t m = std::max(n, t);
    // Square so the solver can pair every row with a column: cells beyond n boxes or t tracks stay
    // 0, acting as free filler for surplus boxes or tracks.
    std::vector<float> costs(m * m, 0.0f);
    std::vector<std::array<float, 4>> predicted(t);
    // Each track's predicted box is taken once, not once per pair.
    for (std::size_t j = 0; j < t; ++j) predicted[j] = state_box(tracks[j].filter);
    for (std::size_t i = 0; i < n; ++i) {
        const decode::DetectBox& box = boxes[i];
        for (std::size_t j = 0; j < t; ++j) {
            float& cell = costs[i * m + j];
            // Written as min_score > score so a NaN score is not refused here; its cost becomes
            // NaN and match discards it.
            if (box_matched[i] || track_matched[j] || min_score > box.score) {
                cell = kNoMatch;
                continue;
            }
            const float iou = association_iou(predicted[j], box);
            // Example: IoU 0.6 and score 0.9 give 0.9 + 0.6 = 1.5, so better overlap and higher
            // score both lower the cost.
            cell = iou_gate > iou ? kNoMatch : (1.5f - iou) + (1.5f - box.score);
        }
    }
    return costs;
}

// ---- the tracker ----

void Tracker::match(std::span<const decode::DetectBox> boxes, std::uint64_t frame_time, float min_score,
                    float iou_gate, bool trace) {
    const std::size_t n = boxes.size();
    const std::size_t t = tracks_.size();
    const std::size_t m = std::max(n, t);
    // Checked before the m x m matrix is allocated.
    if (m > kMaxAssociationSide) {
        tavrolune::log::warn(kLogTarget, "Not associating {} boxes with {} tracks: more than {} of either", n,
                             t, kMaxAssociationSide);
        return;
    }
    std::vector<float> costs =
        build_cost_matrix(tracks_, boxes, box_matched_, track_matched_, min_score, iou_gate);
    // A NaN score or corner makes a cost that no solver can weigh; such a pair is never a match.
    std::size_t non_finite = 0;
    // Non-finite cells become kNoMatch so the solver sees only finite numbers.
    for (float& cost : costs) {
        if (!std::isfinite(cost)) {
            cost = kNoMatch;
            ++non_finite;
        }
    }
    if (non_finite > 0)
        tavrolune::log::warn(kLogTarget, "Ignoring {} association costs that are not finite", non_finite);
    // Without a single acceptable pair no assignment can match anything: skip the solve.
    bool any = false;
    // Only real cells are scanned: filler cells are 0 and would always look acceptable.
    for (std::size_t i = 0; i < n && !any; ++i)
        for (std::size_t j = 0; j < t && !any; ++j) any = costs[i * m + j] < kNoMatch;
    if (!any) return;
    // The result is read as the column assigned to each row.
    const std::vector<std::size_t> assignment = solve_assignment(costs, m);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = assignment[i];
        // Skips filler columns and cells the solver filled with a forbidden pair when nothing
        // better was left.
        if (j >= t || box_matched_[i] || track_matched_[j] || !(costs[i * m + j] < kNoMatch)) continue;
        Tracklet& track = tracks_[j];
        if (trace)
            tavrolune::log::trace(kLogTarget, "Cost: {} Box: {} UUID: {} Mean: {}",
                                  tavrolune::format_float(costs[i * m + j]), decode::multiline_form(boxes[i]),
                                  track.id.to_string(), mean_form(track.filter.mean));
        // These marks carry over to the second stage, which then treats this box and track as
        // taken.
        box_matched_[i] = true;
        track_matched_[j] = true;
        update_tracklet(track, boxes[i], frame_time);
    }
}

std::vector<TrackedBox> Tracker::update(std::span<const decode::DetectBox> boxes, std::uint64_t frame_time,
                                        const TrackerOptions& options) {
    // Collected up front so new tracks start only from boxes at or above high_conf.
    std::vector<std::size_t> confident;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].score >= options.high_conf) confident.push_back(i);
    // Reset every frame to the current sizes; tracks added later in this frame are never looked up
    // here.
    box_matched_.assign(boxes.size(), false);
    track_matched_.assign(tracks_.size(), false);

    if (!tracks_.empty()) {
        for (Tracklet& track : tracks_) predict_tracklet(track);
        // The first stage lets only confident boxes match; the second, with floor 0, lets the rest
        // take the tracks still free, and only it logs traces.
        match(boxes, frame_time, options.high_conf, options.iou, false);
        match(boxes, frame_time, 0.0f, options.iou, true);

        // Example: last update 1.0e9 ns and lifespan 5e8 give a deadline of 1.5e9. A frame at
        // 1.6e9 removes the track; one at exactly 1.5e9 keeps it. The sum saturates instead of
        // wrapping.
        const std::uint64_t lifespan = lifespan_ns(options.extra_lifespan);
        // Walking backwards, the swap-and-pop moves in a track already examined, so none is
        // skipped; the order of tracks_ changes.
        for (std::size_t i = tracks_.size(); i-- > 0;) {
            const std::uint64_t last = tracks_[i].last_updated;
            const std::uint64_t deadline = last > std::numeric_limits<std::uint64_t>::max() - lifespan
                                               ? std::numeric_limits<std::uint64_t>::max()
                                               : last + lifespan;
            if (!(deadline < frame_time)) continue;
            tavrolune::log::debug(kLogTarget, "Tracklet removed: {}", tracks_[i].id.to_string());
            if (i + 1 != tracks_.size()) tracks_[i] = std::move(tracks_.back());
            tracks_.pop_back();
        }
    }

    // Tracks start only after removal, so a new track is never dropped in its first frame.
    for (const std::size_t i : confident)
        if (!box_matched_[i])
            tracks_.push_back(new_tracklet(boxes[i], generator_(), frame_time, options.update));

    std::vector<TrackedBox> out;
    out.reserve(tracks_.size());
    for (const Tracklet& track : tracks_) {
        // The reported box is the filter's position, not the last detected box, and carries no
        // mask.
        const std::array<float, 4> c = state_box(track.filter);
        out.push_back(
            {decode::DetectBox{c[0], c[1], c[2], c[3], track.last_box.score, track.last_box.label, {}},
             TrackInfo{track.id, track.created, track.last_updated, track.lifetime}});
    }
    return out;
}

std::vector<TrackedBox> update_tracks(Tracker& tracker, std::span<const decode::DetectBox> boxes,
                                      std::uint64_t frame_time, const TrackerOptions& options) {
    const tavrolune::log::Span span(kServiceTarget, "tracker");
    return tracker.update(boxes, frame_time, options);
}

// ---- the detection step ----

namespace {

OutputBox output_box(const decode::DetectBox& box, std::optional<TrackInfo> track,
                     std::span<const std::string> labels, std::int32_t label_offset,
                     std::uint64_t frame_time) {
    // The low 32 bits of the class index as a signed number, plus the offset, wrapping.
    const auto index = static_cast<std::int32_t>(static_cast<std::uint32_t>(box.label) +
                                                 static_cast<std::uint32_t>(label_offset));
    OutputBox out;
    out.label = index >= 0 && static_cast<std::size_t>(index) < labels.size()
                    ? labels[static_cast<std::size_t>(index)]
                    : std::to_string(box.label);
    tavrolune::log::trace(kServiceTarget, "Created box with label {}", out.label);
    out.track = track;
    out.xmin = box.xmin;
    out.ymin = box.ymin;
    out.xmax = box.xmax;
    out.ymax = box.ymax;
    out.score = box.score;
    out.label_index = box.label;
    out.mask_coeff = box.mask_coeff;
    out.frame_time = frame_time;
    return out;
}

}  // namespace

std::vector<OutputBox> run_detection(decode::OutputTensors& outputs, const decode::DecodeParams& params,
                                     std::span<const std::string> labels, decode::BoxBuffer& boxes,
                                     Tracker& tracker, std::uint64_t frame_time,
                                     const DetectionOptions& options) {
    const tavrolune::log::Span span(kServiceTarget, "run_detection");
    // On failure nothing reaches the tracker, so no track is predicted, aged or removed in this
    // frame.
    auto decoded = decode::decode_outputs(outputs, params, boxes);
    if (!decoded) {
        tavrolune::log::error(kServiceTarget, "Failed to read bounding boxes from model: {}",
                              decoded.error().display());
        return {};
    }
    std::vector<OutputBox> out;
    // Without tracking, each decoded box goes out as is, with no track information.
    if (!options.track) {
        out.reserve(boxes.boxes().size());
        for (const decode::DetectBox& box : boxes.boxes())
            out.push_back(output_box(box, std::nullopt, labels, options.label_offset, frame_time));
        return out;
    }
    // With tracking, the output holds one box per live track rather than one per decoded box, so
    // the counts can differ.
    const std::vector<TrackedBox> tracked =
        update_tracks(tracker, boxes.boxes(), frame_time, options.tracker);
    out.reserve(tracked.size());
    for (const TrackedBox& t : tracked)
        out.push_back(output_box(t.box, t.track, labels, options.label_offset, frame_time));
    return out;
}

}  // namespace tavrolune_model::tracker
