#pragma once

#include <array>

#include "tavrolune-model/src/detect_box.hpp"

// The Kalman filter that smooths a track's box, in single precision.
namespace tavrolune_model::tracker {

// State over (x, y, a, h, vx, vy, va, vh): box centre, aspect ratio (width / height), height and
// their changes per prediction step, in single precision. Matrices are row-major.
struct KalmanState {
    std::array<float, 8> mean{};
    std::array<float, 64> covariance{};
    std::array<float, 64> transition{};   // identity plus 3 at (i, i + 4) for i < 4
    std::array<float, 32> measurement{};  // 4 x 8: ones at (i, i) and (i, i + 4)
    float position_weight = 0.05f;
    float velocity_weight = 0.00625f;
    float update_factor = 0.25f;
};

// The state of a new track started from a box.
KalmanState new_state(const decode::DetectBox& box, float update_factor);
// One prediction step, in place.
void predict(KalmanState& state);
// One correction with a measured box, in place; only the update factor's share of the innovation
// moves the mean. Returns false, leaving the state as it was, when the innovation covariance is
// not positive definite.
bool correct(KalmanState& state, const decode::DetectBox& box);
// The corners (xmin, ymin, xmax, ymax) of the state's mean.
std::array<float, 4> state_box(const KalmanState& state) noexcept;

}  // namespace tavrolune_model::tracker
