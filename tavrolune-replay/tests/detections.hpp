#pragma once

// Detections compared across the road through a recording: those a detection service published
// on live frames (or that a recording holds) against those it published on the same frames
// replayed, matched by the camera frame's capture time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-msgs/src/messages.hpp"
#include "testing/src/program.hpp"

namespace tavrolune_replay::testing {

// A stamp as nanoseconds since the epoch.
std::uint64_t nanoseconds(const tavrolune_msgs::Time& t);

// Detections of frames the service ran (placeholders carry no model time), by capture time,
// until the deadline or until the subscriber ends.
void collect(const tavrolune_bus::Subscriber& subscriber,
             std::map<std::uint64_t, tavrolune_msgs::Detect>& out,
             std::chrono::steady_clock::time_point until);

// Collects detections while the program runs (up to the timeout) and half a second after; the
// program's exit status, or nothing when it still runs.
std::optional<int> collect_until_exit(tavrolune_testing::ProgramProcess& program,
                                      const tavrolune_bus::Subscriber& subscriber,
                                      std::map<std::uint64_t, tavrolune_msgs::Detect>& out,
                                      std::chrono::seconds timeout);

// Expects the same detections (same_detections) on every frame both hold, a test failure for
// each that differs; how many frames were compared.
std::size_t expect_same_detections(const std::map<std::uint64_t, tavrolune_msgs::Detect>& expected,
                                   const std::map<std::uint64_t, tavrolune_msgs::Detect>& actual,
                                   float min_score = 0);

// Whether two detections of one frame hold the same boxes: every box of either side scored at
// least `min_score` has a twin of its label on the other side, within the detection tests'
// tolerance of its place and size. With 0 every box counts, and both sides hold as many. `why`
// says what differs otherwise.
bool same_detections(const tavrolune_msgs::Detect& expected, const tavrolune_msgs::Detect& actual,
                     std::string& why, float min_score = 0);

// How a detection on the host's synthetic camera stands to the scene the camera drew: the
// camera's stamps are the scene's own frame times, and the boxes move on a known path, so the
// scene tells which picture a detection was computed from.
enum class SceneMatch {
    Shows,    // every box of the picture that stands apart from the others was found in place
    Differs,  // one of them was not
    Unjudged  // no box stands apart: what the service makes of overlapping boxes turns on a few
              // edge pixels and says nothing about which picture it read
};
// The detection against the picture `frames_later` frames after the one of its stamp, as the
// camera draws it at 640 × 480, mirrored both ways (its defaults).
SceneMatch match_scene(const tavrolune_msgs::Detect& detect, std::uint64_t frames_later = 0);

// For a detection that does not show the picture of its stamp: how many frames newer the picture
// it shows is, when it is one of the pictures a producer with a ring of `ring` buffers could have
// put into the buffer since (ring, 2 × ring, ... up to `within` frames); nothing otherwise.
std::optional<std::uint64_t> newer_picture_shown(const tavrolune_msgs::Detect& detect, std::uint64_t ring = 4,
                                                 std::uint64_t within = 150);

// The detection with only the boxes whose scene box stands apart from the others in the picture of
// its stamp: where boxes overlap, what the service makes of the partly hidden one turns on a few
// edge pixels, which a video's compression may tip either way.
tavrolune_msgs::Detect apart_boxes_only(const tavrolune_msgs::Detect& detect);

// The picture that a detection's boxes fit best among those `first` to `last` frames after its
// stamp's (negative: before): the boxes that stand apart in the stamp's picture, each against the
// nearest detected box of its label; `frames_later` is the picture's place after the stamp's, and
// `distance` the mean distance of the centres, in parts of the picture's width and height. For a
// service whose boxes are less exact than match_scene asks (a quantized model), comparing the fit
// around the stamp's picture with the fit of later ones still tells its own picture from those a
// ring of four buffers puts 4, 8, ... frames later. Nothing when no box stands apart or a label
// is missing.
struct PictureFit {
    std::int64_t frames_later = 0;
    double distance = 0;
};
std::optional<PictureFit> best_fitting_picture(const tavrolune_msgs::Detect& detect, std::int64_t first,
                                               std::int64_t last);

}  // namespace tavrolune_replay::testing
