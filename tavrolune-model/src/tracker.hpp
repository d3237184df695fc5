#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/kalman.hpp"

// Object tracking: boxes are associated with tracks from frame to frame in two stages (confident
// boxes first, then the rest), each track's box is smoothed by a Kalman filter (kalman), the
// associations are solved as linear assignments (assignment), and tracks that go unmatched for too
// long are dropped. Also the detection step, which decodes a frame and, with tracking on, passes
// its boxes through the tracker.
namespace tavrolune_model::tracker {

constexpr std::string_view kLogTarget = "tavrolune_model::tracker";

// A 128-bit identity; tracks draw random version-4 ones.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    // 36 lower-case hexadecimal characters in groups 8-4-4-4-12 joined by '-'.
    std::string to_string() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A random version-4 UUID from the operating system's random source. Thread-safe.
Uuid random_uuid();
// Makes a UUID of version 4 (and the RFC 4122 variant) out of any 16 bytes.
Uuid as_version4(std::array<std::uint8_t, 16> bytes) noexcept;

using UuidGenerator = std::function<Uuid()>;

// The tracker's options, with the defaults of the service's options.
struct TrackerOptions {
    float high_conf = 0.7f;       // boxes at or above start tracks and match in the first stage
    float iou = 0.25f;            // the overlap a box needs with a track's predicted box
    float extra_lifespan = 0.5f;  // seconds a track survives unmatched
    float update = 0.25f;         // the fraction of each correction applied to a new track's mean
};

// ---- tracks ----

struct Tracklet {
    Uuid id;
    decode::DetectBox last_box;  // its label and score are the track's
    std::uint64_t created = 0;   // frame time (ns) of the frame that started it
    std::uint64_t last_updated = 0;
    KalmanState filter;
    std::uint32_t lifetime = 1;  // frames in which it was started or matched
};

Tracklet new_tracklet(const decode::DetectBox& box, Uuid id, std::uint64_t frame_time, float update_factor);
void predict_tracklet(Tracklet& track);
// Counts the match and keeps the box whatever the filter makes of it, then corrects the filter.
void update_tracklet(Tracklet& track, const decode::DetectBox& box, std::uint64_t frame_time);

// What a detection carries of its track.
struct TrackInfo {
    Uuid id;
    std::uint64_t created = 0;
    std::uint64_t last_updated = 0;
    std::uint32_t lifetime = 0;
};

struct TrackedBox {
    decode::DetectBox box;
    TrackInfo track;
};

// Costs at or above this are never accepted as a match.
constexpr float kNoMatch = 1'000'000.0f;

// The most boxes or tracks one association stage weighs against each other. Its matrix takes
// m x m costs and its solve about m^3 steps: 4096 is 64 MiB, far above the tracks of the default
// options (100 boxes living half a second) and far below what would exhaust the memory. A stage
// with more matches nothing, and says so in a warning.
constexpr std::size_t kMaxAssociationSide = 4096;

// The m x m association costs (m = max(boxes, tracks)), row-major, row i for box i and column j
// for track j: 0 in filler cells; kNoMatch for a matched box or track, a box below `min_score`,
// or an overlap with the track's current box below `iou_gate`; else (1.5 - IoU) + (1.5 - score).
std::vector<float> build_cost_matrix(std::span<const Tracklet> tracks,
                                     std::span<const decode::DetectBox> boxes,
                                     const std::vector<bool>& box_matched,
                                     const std::vector<bool>& track_matched, float min_score, float iou_gate);

// The track list, kept from frame to frame. Owned by the frame loop; not thread-safe.
class Tracker {
public:
    explicit Tracker(UuidGenerator generator = random_uuid) : generator_(std::move(generator)) {}

    // One frame: predicts every track, matches confident boxes then the rest, drops tracks
    // unmatched for longer than the lifespan, starts tracks from confident unmatched boxes, and
    // returns one box per live track (at its filter's position, with its last score and label).
    std::vector<TrackedBox> update(std::span<const decode::DetectBox> boxes, std::uint64_t frame_time,
                                   const TrackerOptions& options);

    std::span<const Tracklet> tracklets() const noexcept { return tracks_; }

private:
    void match(std::span<const decode::DetectBox> boxes, std::uint64_t frame_time, float min_score,
               float iou_gate, bool trace);

    UuidGenerator generator_;
    std::vector<Tracklet> tracks_;
    std::vector<bool> box_matched_;
    std::vector<bool> track_matched_;
};

// The per-frame entry point of tracking, inside the span `tracker`.
std::vector<TrackedBox> update_tracks(Tracker& tracker, std::span<const decode::DetectBox> boxes,
                                      std::uint64_t frame_time, const TrackerOptions& options);

// ---- the detection step ----

// One detection as the message builders take it.
struct OutputBox {
    std::optional<TrackInfo> track;  // with tracking only
    std::string label;               // the class name, or the class index in decimal
    double xmin = 0;
    double ymin = 0;
    double xmax = 0;
    double ymax = 0;
    double score = 0;
    std::uint64_t label_index = 0;  // as decoded, without the label offset
    std::optional<std::vector<float>> mask_coeff;
    std::uint64_t frame_time = 0;  // the camera frame's stamp in nanoseconds
};

struct DetectionOptions {
    bool track = false;
    std::int32_t label_offset = 0;
    TrackerOptions tracker;
};

// Decodes the frame's outputs into `boxes` and, with tracking on, updates the tracks; returns the
// frame's detections. A decoding failure is logged ("Failed to read bounding boxes from model: ")
// and gives no detections, leaving the tracks untouched.
std::vector<OutputBox> run_detection(decode::OutputTensors& outputs, const decode::DecodeParams& params,
                                     std::span<const std::string> labels, decode::BoxBuffer& boxes,
                                     Tracker& tracker, std::uint64_t frame_time,
                                     const DetectionOptions& options);

}  // namespace tavrolune_model::tracker
