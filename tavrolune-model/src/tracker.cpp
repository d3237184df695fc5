#include "tavrolune-model/src/tracker.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-model/src/nms.hpp"

namespace tavrolune_model::tracker {

namespace {

// The detection step logs as the service itself.
constexpr std::string_view kServiceTarget = "tavrolune_model";

// Small fixed variances, as single-precision bit patterns: 1e-4 and 1e-10 (the square of 1e-5).
const float kAspectVariance = std::bit_cast<float>(0x38D1B717u);
const float kAspectVelocityVariance = std::bit_cast<float>(0x2EDBE6FEu);

// ---- dense single-precision matrices, row-major ----

template <std::size_t R, std::size_t C>
using Matrix = std::array<float, R * C>;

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

Measurement measure(const decode::DetectBox& box) {
    const float cx = (box.xmin + box.xmax) * 0.5f;
    const float cy = (box.ymin + box.ymax) * 0.5f;
    const float w = nms::max_ignoring_nan(box.xmax - box.xmin, 0.00001f);
    const float h = nms::max_ignoring_nan(box.ymax - box.ymin, 0.00001f);
    return {{cx, cy, w / h, h}};
}

// IoU as the association measures it: overlaps of 0.00001 or less, and unions as small, count as
// none.
float association_iou(const std::array<float, 4>& track, const decode::DetectBox& box) {
    const float left = nms::max_ignoring_nan(box.xmin, track[0]);
    const float top = nms::max_ignoring_nan(box.ymin, track[1]);
    const float right = nms::min_ignoring_nan(box.xmax, track[2]);
    const float bottom = nms::min_ignoring_nan(box.ymax, track[3]);
    float w = right - left;
    float h = bottom - top;
    if (!(w >= 0)) w = 0;
    if (!(h >= 0)) h = 0;
    const float inter = w * h;
    if (inter <= 0.00001f) return 0;
    const float track_area = (track[2] - track[0]) * (track[3] - track[1]);
    const float box_area = (box.xmax - box.xmin) * (box.ymax - box.ymin);
    const float union_area = (track_area + box_area) - inter;
    if (union_area <= 0.00001f) return 0;
    return inter / union_area;
}

// Seconds as a whole number of nanoseconds, by a single-precision product: negative and NaN give 0,
// too large values the maximum.
std::uint64_t lifespan_ns(float seconds) {
    const float ns = seconds * 1'000'000'000.0f;
    if (!(ns > 0)) return 0;
    if (ns >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ns);
}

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
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        tavrolune::append_hex(out, bytes[i]);
    }
    return out;
}

Uuid as_version4(std::array<std::uint8_t, 16> bytes) noexcept {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid{bytes};
}

Uuid random_uuid() {
    thread_local std::random_device source;  // getrandom(2) or the CPU's generator
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = source();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return as_version4(bytes);
}

// ---- Kalman filter ----

KalmanState new_state(const decode::DetectBox& box, float update_factor) {
    KalmanState s;
    const Measurement m = measure(box);
    const float h = m.z[3];
    s.mean = {m.z[0], m.z[1], m.z[2], h, 0, 0, 0, 0};
    const float p = 0.1f * h;
    const float v = 0.0625f * h;
    const float diagonal[8] = {p * p, p * p, kAspectVariance,         p * p,
                               v * v, v * v, kAspectVelocityVariance, v * v};
    for (std::size_t i = 0; i < 8; ++i) {
        s.covariance[i * 8 + i] = diagonal[i];
        s.transition[i * 8 + i] = 1.0f;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        s.transition[i * 8 + i + 4] = 3.0f;
        s.measurement[i * 8 + i] = 1.0f;
        s.measurement[i * 8 + i + 4] = 1.0f;
    }
    s.update_factor = update_factor;
    return s;
}

void predict(KalmanState& s) {
    const float h = s.mean[3];
    const float p = s.position_weight * h;
    const float v = s.velocity_weight * h;
    const float noise[8] = {p * p, p * p, kAspectVariance,         p * p,
                            v * v, v * v, kAspectVelocityVariance, v * v};
    s.mean = multiply<8, 8, 1>(s.transition, s.mean);
    s.covariance =
        multiply<8, 8, 8>(multiply<8, 8, 8>(s.transition, s.covariance), transpose<8, 8>(s.transition));
    for (std::size_t i = 0; i < 8; ++i) s.covariance[i * 8 + i] += noise[i];
}

bool correct(KalmanState& s, const decode::DetectBox& box) {
    const Measurement m = measure(box);
    const float h = s.mean[3];
    const float p = s.position_weight * h;
    const float noise[4] = {p * p, p * p, kAspectVariance, p * p};

    const Matrix<8, 4> ht = transpose<4, 8>(s.measurement);
    Matrix<4, 4> innovation_cov = multiply<4, 8, 4>(multiply<4, 8, 8>(s.measurement, s.covariance), ht);
    for (std::size_t i = 0; i < 4; ++i) innovation_cov[i * 4 + i] += noise[i];

    // Cholesky factor L of S (lower triangular).
    Matrix<4, 4> l{};
    for (std::size_t j = 0; j < 4; ++j) {
        float d = innovation_cov[j * 4 + j];
        for (std::size_t k = 0; k < j; ++k) d -= l[j * 4 + k] * l[j * 4 + k];
        if (!(d > 0)) return false;
        l[j * 4 + j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < 4; ++i) {
            float sum = innovation_cov[i * 4 + j];
            for (std::size_t k = 0; k < j; ++k) sum -= l[i * 4 + k] * l[j * 4 + k];
            l[i * 4 + j] = sum / l[j * 4 + j];
        }
    }

    // K = P Hᵀ S⁻¹: each row k of K solves S kᵀ = (row of P Hᵀ)ᵀ, through L and Lᵀ.
    const Matrix<8, 4> pht = multiply<8, 8, 4>(s.covariance, ht);
    Matrix<8, 4> gain{};
    for (std::size_t r = 0; r < 8; ++r) {
        float y[4];
        for (std::size_t i = 0; i < 4; ++i) {
            float sum = pht[r * 4 + i];
            for (std::size_t k = 0; k < i; ++k) sum -= l[i * 4 + k] * y[k];
            y[i] = sum / l[i * 4 + i];
        }
        for (std::size_t i = 4; i-- > 0;) {
            float sum = y[i];
            for (std::size_t k = i + 1; k < 4; ++k) sum -= l[k * 4 + i] * gain[r * 4 + k];
            gain[r * 4 + i] = sum / l[i * 4 + i];
        }
    }

    const Matrix<4, 1> predicted = multiply<4, 8, 1>(s.measurement, s.mean);
    Matrix<4, 1> innovation{};
    for (std::size_t i = 0; i < 4; ++i) innovation[i] = s.update_factor * (m.z[i] - predicted[i]);
    const Matrix<8, 1> step = multiply<8, 4, 1>(gain, innovation);
    for (std::size_t i = 0; i < 8; ++i) s.mean[i] += step[i];

    // The covariance takes the whole correction: the update factor damps only the mean.
    const Matrix<8, 8> shrink =
        multiply<8, 4, 8>(multiply<8, 4, 4>(gain, innovation_cov), transpose<8, 4>(gain));
    for (std::size_t i = 0; i < 64; ++i) s.covariance[i] -= shrink[i];
    return true;
}

std::array<float, 4> state_box(const KalmanState& s) noexcept {
    const float x = s.mean[0];
    const float y = s.mean[1];
    const float h = s.mean[3];
    const float w = s.mean[2] * h;
    const float hw = w * 0.5f;
    const float hh = h * 0.5f;
    return {x - hw, y - hh, x + hw, y + hh};
}

// ---- tracks ----

Tracklet new_tracklet(const decode::DetectBox& box, Uuid id, std::uint64_t frame_time, float update_factor) {
    Tracklet t;
    t.id = id;
    t.last_box = box;
    t.last_box.mask_coeff.reset();
    t.created = frame_time;
    t.last_updated = frame_time;
    t.filter = new_state(box, update_factor);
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
    std::vector<float> costs(m * m, 0.0f);
    std::vector<std::array<float, 4>> predicted(t);
    for (std::size_t j = 0; j < t; ++j) predicted[j] = state_box(tracks[j].filter);
    for (std::size_t i = 0; i < n; ++i) {
        const decode::DetectBox& box = boxes[i];
        for (std::size_t j = 0; j < t; ++j) {
            float& cell = costs[i * m + j];
            if (box_matched[i] || track_matched[j] || min_score > box.score) {
                cell = kNoMatch;
                continue;
            }
            const float iou = association_iou(predicted[j], box);
            cell = iou_gate > iou ? kNoMatch : (1.5f - iou) + (1.5f - box.score);
        }
    }
    return costs;
}

// Jonker-Volgenant: column reduction, reduction transfer, then one shortest augmenting path
// (Dijkstra over reduced costs) per row left free. The augmenting row reduction of the original
// is left out: in floating point a price change can vanish in rounding, and the reduction can then
// hand the same columns back and forth forever; the augmentation alone is finite and optimal.
std::vector<std::size_t> solve_assignment(std::span<const float> costs, std::size_t size) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const std::size_t n = size;
    auto cost = [&](std::size_t r, std::size_t c) { return costs[r * n + c]; };
    std::vector<std::size_t> column_of(n, kNone);  // row → column
    std::vector<std::size_t> row_of(n, kNone);     // column → row
    std::vector<float> price(n, 0.0f);
    if (n == 0) return column_of;

    // Column reduction: each column's price is its smallest cost; a row gets the columns whose
    // minimum it holds, keeping the one with the lowest price.
    std::vector<std::size_t> matches(n, 0);
    for (std::size_t c = n; c-- > 0;) {
        std::size_t best_row = 0;
        float best = cost(0, c);
        for (std::size_t r = 1; r < n; ++r) {
            if (cost(r, c) < best) {
                best = cost(r, c);
                best_row = r;
            }
        }
        price[c] = best;
        if (++matches[best_row] == 1) {
            column_of[best_row] = c;
            row_of[c] = best_row;
        } else if (price[c] < price[column_of[best_row]]) {
            row_of[column_of[best_row]] = kNone;
            column_of[best_row] = c;
            row_of[c] = best_row;
        }
    }

    // Reduction transfer: a row with exactly one column lowers that column's price by its margin
    // over the row's next-best reduced cost. Rows without a column are left free (as many as the
    // columns that rows holding several minima gave up).
    std::vector<std::size_t> free_rows;
    for (std::size_t r = 0; r < n; ++r) {
        if (matches[r] == 0) {
            free_rows.push_back(r);
        } else if (matches[r] == 1) {
            const std::size_t own = column_of[r];
            float margin = kInfinity;
            for (std::size_t c = 0; c < n; ++c)
                if (c != own) margin = std::min(margin, cost(r, c) - price[c]);
            if (margin != kInfinity) price[own] -= margin;
        }
    }

    std::vector<float> distance(n);
    std::vector<std::size_t> predecessor(n);
    std::vector<std::size_t> order(n);  // columns: [0, low) done, [low, up) at the current minimum
    for (const std::size_t start : free_rows) {
        for (std::size_t c = 0; c < n; ++c) {
            distance[c] = cost(start, c) - price[c];
            predecessor[c] = start;
            order[c] = c;
        }
        std::size_t low = 0;
        std::size_t up = 0;
        std::size_t last_done = 0;
        std::size_t end_column = kNone;
        float minimum = 0;
        while (end_column == kNone) {
            if (up == low) {
                // Gather the columns at the next smallest distance.
                last_done = low;
                minimum = distance[order[up++]];
                for (std::size_t k = up; k < n; ++k) {
                    const std::size_t c = order[k];
                    if (distance[c] <= minimum) {
                        if (distance[c] < minimum) {
                            up = low;
                            minimum = distance[c];
                        }
                        order[k] = order[up];
                        order[up++] = c;
                    }
                }
                for (std::size_t k = low; k < up; ++k) {
                    if (row_of[order[k]] == kNone) {
                        end_column = order[k];
                        break;
                    }
                }
            }
            if (end_column != kNone) break;
            // Scan the row assigned to the next column at the minimum.
            const std::size_t column = order[low++];
            const std::size_t row = row_of[column];
            const float base = cost(row, column) - price[column] - minimum;
            for (std::size_t k = up; k < n; ++k) {
                const std::size_t c = order[k];
                const float candidate = cost(row, c) - price[c] - base;
                if (candidate < distance[c]) {
                    distance[c] = candidate;
                    predecessor[c] = row;
                    if (candidate == minimum) {
                        if (row_of[c] == kNone) {
                            end_column = c;
                            break;
                        }
                        order[k] = order[up];
                        order[up++] = c;
                    }
                }
            }
        }
        // Columns finished before the path's end get their prices raised by how far they lie
        // below the final minimum, keeping every reduced cost non-negative.
        for (std::size_t k = 0; k < last_done; ++k) {
            const std::size_t c = order[k];
            price[c] += distance[c] - minimum;
        }
        // Flip the alternating path back to the free row.
        std::size_t column = end_column;
        while (true) {
            const std::size_t row = predecessor[column];
            row_of[column] = row;
            const std::size_t previous = column_of[row];
            column_of[row] = column;
            if (row == start) break;
            column = previous;
        }
    }
    return column_of;
}

// ---- the tracker ----

void Tracker::match(std::span<const decode::DetectBox> boxes, std::uint64_t frame_time, float min_score,
                    float iou_gate, bool trace) {
    const std::size_t n = boxes.size();
    const std::size_t t = tracks_.size();
    const std::size_t m = std::max(n, t);
    std::vector<float> costs =
        build_cost_matrix(tracks_, boxes, box_matched_, track_matched_, min_score, iou_gate);
    // A NaN score or corner makes a cost that no solver can weigh; such a pair is never a match.
    std::size_t non_finite = 0;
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
    for (std::size_t i = 0; i < n && !any; ++i)
        for (std::size_t j = 0; j < t && !any; ++j) any = costs[i * m + j] < kNoMatch;
    if (!any) return;
    const std::vector<std::size_t> assignment = solve_assignment(costs, m);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = assignment[i];
        if (j >= t || box_matched_[i] || track_matched_[j] || !(costs[i * m + j] < kNoMatch)) continue;
        Tracklet& track = tracks_[j];
        if (trace)
            tavrolune::log::trace(kLogTarget, "Cost: {} Box: {} UUID: {} Mean: {}",
                                  tavrolune::format_float(costs[i * m + j]), decode::multiline_form(boxes[i]),
                                  track.id.to_string(), mean_form(track.filter.mean));
        box_matched_[i] = true;
        track_matched_[j] = true;
        update_tracklet(track, boxes[i], frame_time);
    }
}

std::vector<TrackedBox> Tracker::update(std::span<const decode::DetectBox> boxes, std::uint64_t frame_time,
                                        const TrackerOptions& options) {
    std::vector<std::size_t> confident;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i].score >= options.high_conf) confident.push_back(i);
    box_matched_.assign(boxes.size(), false);
    track_matched_.assign(tracks_.size(), false);

    if (!tracks_.empty()) {
        for (Tracklet& track : tracks_) predict_tracklet(track);
        match(boxes, frame_time, options.high_conf, options.iou, false);
        match(boxes, frame_time, 0.0f, options.iou, true);

        const std::uint64_t lifespan = lifespan_ns(options.extra_lifespan);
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

    for (const std::size_t i : confident)
        if (!box_matched_[i])
            tracks_.push_back(new_tracklet(boxes[i], generator_(), frame_time, options.update));

    std::vector<TrackedBox> out;
    out.reserve(tracks_.size());
    for (const Tracklet& track : tracks_) {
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
    auto decoded = decode::decode_outputs(outputs, params, boxes);
    if (!decoded) {
        tavrolune::log::error(kServiceTarget, "Failed to read bounding boxes from model: {}",
                              decoded.error().display());
        return {};
    }
    std::vector<OutputBox> out;
    if (!options.track) {
        out.reserve(boxes.boxes().size());
        for (const decode::DetectBox& box : boxes.boxes())
            out.push_back(output_box(box, std::nullopt, labels, options.label_offset, frame_time));
        return out;
    }
    const std::vector<TrackedBox> tracked =
        update_tracks(tracker, boxes.boxes(), frame_time, options.tracker);
    out.reserve(tracked.size());
    for (const TrackedBox& t : tracked)
        out.push_back(output_box(t.box, t.track, labels, options.label_offset, frame_time));
    return out;
}

}  // namespace tavrolune_model::tracker
