/*
 * Runs the track box filter as plain 8-state, 4-measurement matrix arithmetic in single precision.
 * new_state builds a state from a first box. predict advances mean and covariance through the
 * transition matrix and adds noise scaled by the current height. correct folds in a detected box,
 * using a Cholesky factor of the innovation covariance to get the gain without an explicit
 * inverse. state_box reads corners back out. Boxes enter through measure, which turns corners into
 * centre, aspect ratio and height.
 */
#include "tavrolune-model/src/kalman.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <optional>

#include "tavrolune-model/src/nms.hpp"

namespace tavrolune_model::tracker {

namespace {

// Small fixed variances, as single-precision bit patterns: 1e-4 and 1e-10 (the square of 1e-5).
const float kAspectVariance = std::bit_cast<float>(0x38D1B717u);
const float kAspectVelocityVariance = std::bit_cast<float>(0x2EDBE6FEu);

// ---- dense single-precision matrices, row-major ----

template <std::size_t R, std::size_t C>
using Matrix = std::array<float, R * C>;

// A plain triple loop over row-major arrays; the sizes are template parameters, so mismatched
// shapes fail to compile.
template <std::size_t R, std::size_t K, std::size_t C>
Matrix<R, C> multiply(const Matrix<R, K>& a, const Matrix<K, C>& b) {
    Matrix<R, C> out{};
    for (std::size_t r = 0; r < R; ++r) {
        for (std::size_t c = 0; c < C; ++c) {
            float sum = 0;
            for (std::size_t k = 0; k < K; ++k) sum += a[r * K + k] * b[k * C + c];
            out[r * C + c] = sum;
        }
    }
    return out;
}

template <std::size_t R, std::size_t C>
Matrix<C, R> transpose(const Matrix<R, C>& a) {
    Matrix<C, R> out{};
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t c = 0; c < C; ++c) out[c * R + r] = a[r * C + c];
    return out;
}

struct Measurement {
    std::array<float, 4> z;  // cx, cy, aspect ratio, height
};

// Width and height are floored at 0.00001, so the aspect division never divides by zero or by a
// negative: a box with xmax below xmin gets width 0.00001.
Measurement measure(const decode::DetectBox& box) {
    const float cx = (box.xmin + box.xmax) * 0.5f;
    const float cy = (box.ymin + box.ymax) * 0.5f;
    const float w = nms::max_ignoring_nan(box.xmax - box.xmin, 0.00001f);
    const float h = nms::max_ignoring_nan(box.ymax - box.ymin, 0.00001f);
    return {{cx, cy, w / h, h}};
}

}  // namespace

// The matrices start all zero from KalmanState's value-initialized arrays; only the entries set
// below become non-zero.
KalmanState new_state(const decode::DetectBox& box, float update_factor) {
    KalmanState s;
    const Measurement m = measure(box);
    const float h = m.z[3];
    s.mean = {m.z[0], m.z[1], m.z[2], h, 0, 0, 0, 0};
    // Initial spreads grow with box height: h = 200 gives position deviation 20 and velocity
    // deviation 12.5, so variances 400 and 156.25.
    const float p = 0.1f * h;
    const float v = 0.0625f * h;
    const float diagonal[8] = {p * p, p * p, kAspectVariance,         p * p,
                               v * v, v * v, kAspectVelocityVariance, v * v};
    for (std::size_t i = 0; i < 8; ++i) {
        s.covariance[i * 8 + i] = diagonal[i];
        s.transition[i * 8 + i] = 1.0f;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // Each prediction adds three times each velocity to its position, aspect or height.
        s.transition[i * 8 + i + 4] = 3.0f;
        // Measurement row i reads state i plus state i + 4.
        s.measurement[i * 8 + i] = 1.0f;
        s.measurement[i * 8 + i + 4] = 1.0f;
    }
    s.update_factor = update_factor;
    return s;
}

void predict(KalmanState& s) {
    // The noise uses the height from before the step: with the default weights and h = 100,
    // position variance 25 and velocity variance 0.390625.
    const float h = s.mean[3];
    const float p = s.position_weight * h;
    const float v = s.velocity_weight * h;
    const float noise[8] = {p * p, p * p, kAspectVariance,         p * p,
                            v * v, v * v, kAspectVelocityVariance, v * v};
    // The mean is moved first; the covariance becomes F P Fᵀ, and the noise is added on its
    // diagonal.
    s.mean = multiply<8, 8, 1>(s.transition, s.mean);
    s.covariance =
        multiply<8, 8, 8>(multiply<8, 8, 8>(s.transition, s.covariance), transpose<8, 8>(s.transition));
    for (std::size_t i = 0; i < 8; ++i) s.covariance[i * 8 + i] += noise[i];
}

namespace {

// The Cholesky factor L of a symmetric matrix (lower triangular), or nothing when the matrix is
// not positive definite.
std::optional<Matrix<4, 4>> cholesky(const Matrix<4, 4>& a) {
    Matrix<4, 4> l{};
    for (std::size_t j = 0; j < 4; ++j) {
        float d = a[j * 4 + j];
        for (std::size_t k = 0; k < j; ++k) d -= l[j * 4 + k] * l[j * 4 + k];
        // Written as !(d > 0) so a NaN pivot also counts as not positive definite.
        if (!(d > 0)) return std::nullopt;
        l[j * 4 + j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < 4; ++i) {
            float sum = a[i * 4 + j];
            for (std::size_t k = 0; k < j; ++k) sum -= l[i * 4 + k] * l[j * 4 + k];
            l[i * 4 + j] = sum / l[j * 4 + j];
        }
    }
    return l;
}

// K = P Hᵀ S⁻¹ from P Hᵀ and the Cholesky factor L of S: each row k of K solves S kᵀ = (row of
// P Hᵀ)ᵀ, through L and Lᵀ.
Matrix<8, 4> kalman_gain(const Matrix<8, 4>& pht, const Matrix<4, 4>& l) {
    Matrix<8, 4> gain{};
    for (std::size_t r = 0; r < 8; ++r) {
        float y[4];
        // Forward substitution solves L y = b for this row of P Hᵀ.
        for (std::size_t i = 0; i < 4; ++i) {
            float sum = pht[r * 4 + i];
            for (std::size_t k = 0; k < i; ++k) sum -= l[i * 4 + k] * y[k];
            y[i] = sum / l[i * 4 + i];
        }
        // Back substitution solves Lᵀ k = y; the i-- > 0 form counts 3 down to 0 without wrapping
        // the unsigned index.
        for (std::size_t i = 4; i-- > 0;) {
            float sum = y[i];
            for (std::size_t k = i + 1; k < 4; ++k) sum -= l[k * 4 + i] * gain[r * 4 + k];
            gain[r * 4 + i] = sum / l[i * 4 + i];
        }
    }
    return gain;
}

}  // namespace

bool correct(KalmanState& s, const decode::DetectBox& box) {
    const Measurement m = measure(box);
    const float h = s.mean[3];
    const float p = s.position_weight * h;
    const float noise[4] = {p * p, p * p, kAspectVariance, p * p};

    const Matrix<8, 4> ht = transpose<4, 8>(s.measurement);
    Matrix<4, 4> innovation_cov = multiply<4, 8, 4>(multiply<4, 8, 8>(s.measurement, s.covariance), ht);
    for (std::size_t i = 0; i < 4; ++i) innovation_cov[i * 4 + i] += noise[i];
    const std::optional<Matrix<4, 4>> l = cholesky(innovation_cov);
    // Returning before any write keeps the promise that a failed correction leaves the state
    // unchanged.
    if (!l) return false;
    const Matrix<8, 4> gain = kalman_gain(multiply<8, 8, 4>(s.covariance, ht), *l);

    const Matrix<4, 1> predicted = multiply<4, 8, 1>(s.measurement, s.mean);
    Matrix<4, 1> innovation{};
    // Only update_factor of the innovation moves the mean: with 0.25, a measured cx of 12 against
    // a predicted 10 gives an innovation of 0.5.
    for (std::size_t i = 0; i < 4; ++i) innovation[i] = s.update_factor * (m.z[i] - predicted[i]);
    const Matrix<8, 1> step = multiply<8, 4, 1>(gain, innovation);
    for (std::size_t i = 0; i < 8; ++i) s.mean[i] += step[i];

    // The covariance takes the whole correction: the update factor damps only the mean.
    const Matrix<8, 8> shrink =
        multiply<8, 4, 8>(multiply<8, 4, 4>(gain, innovation_cov), transpose<8, 4>(gain));
    // P − K S Kᵀ, subtracted entry by entry over all 64 entries.
    for (std::size_t i = 0; i < 64; ++i) s.covariance[i] -= shrink[i];
    return true;
}

std::array<float, 4> state_box(const KalmanState& s) noexcept {
    const float x = s.mean[0];
    const float y = s.mean[1];
    const float h = s.mean[3];
    // Width is aspect times height: a = 0.5, h = 40 and centre (100, 50) give corners (90, 30,
    // 110, 70).
    const float w = s.mean[2] * h;
    const float hw = w * 0.5f;
    const float hh = h * 0.5f;
    return {x - hw, y - hh, x + hw, y + hh};
}

}  // namespace tavrolune_model::tracker
