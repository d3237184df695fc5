#include "tavrolune-model/src/assignment.hpp"

#include <algorithm>
#include <limits>

namespace tavrolune_model::tracker {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Jonker-Volgenant: column reduction, reduction transfer, then one shortest augmenting path
// (Dijkstra over reduced costs) per row left free. The augmenting row reduction of the original
// is left out: in floating point a price change can vanish in rounding, and the reduction can then
// hand the same columns back and forth forever; the augmentation alone is finite and optimal.
class Solver {
public:
    Solver(std::span<const float> costs, std::size_t n)
        : costs_(costs),
          n_(n),
          column_of_(n, kNone),
          row_of_(n, kNone),
          price_(n, 0.0f),
          distance_(n),
          predecessor_(n),
          order_(n) {}

    std::vector<std::size_t> solve() && {
        if (n_ == 0) return std::move(column_of_);
        std::vector<std::size_t> matches(n_, 0);
        reduce_columns(matches);
        for (const std::size_t start : transfer_reductions(matches)) augment(start);
        return std::move(column_of_);
    }

private:
    float cost(std::size_t r, std::size_t c) const noexcept { return costs_[r * n_ + c]; }

    // Each column's price is its smallest cost; a row gets the columns whose minimum it holds,
    // keeping the one with the lowest price. `matches` counts the minima each row holds.
    void reduce_columns(std::vector<std::size_t>& matches) {
        for (std::size_t c = n_; c-- > 0;) {
            std::size_t best_row = 0;
            float best = cost(0, c);
            for (std::size_t r = 1; r < n_; ++r) {
                if (cost(r, c) < best) {
                    best = cost(r, c);
                    best_row = r;
                }
            }
            price_[c] = best;
            if (++matches[best_row] == 1) {
                column_of_[best_row] = c;
                row_of_[c] = best_row;
            } else if (price_[c] < price_[column_of_[best_row]]) {
                row_of_[column_of_[best_row]] = kNone;
                column_of_[best_row] = c;
                row_of_[c] = best_row;
            }
        }
    }

    // A row with exactly one column lowers that column's price by its margin over the row's
    // next-best reduced cost. Returns the rows without a column (as many as the columns that
    // rows holding several minima gave up).
    std::vector<std::size_t> transfer_reductions(const std::vector<std::size_t>& matches) {
        std::vector<std::size_t> free_rows;
        for (std::size_t r = 0; r < n_; ++r) {
            if (matches[r] == 0) {
                free_rows.push_back(r);
            } else if (matches[r] == 1) {
                const std::size_t own = column_of_[r];
                float margin = kInfinity;
                for (std::size_t c = 0; c < n_; ++c)
                    if (c != own) margin = std::min(margin, cost(r, c) - price_[c]);
                if (margin != kInfinity) price_[own] -= margin;
            }
        }
        return free_rows;
    }

    // Where the shortest path from a free row ended.
    struct PathEnd {
        std::size_t column = kNone;  // a column without a row
        std::size_t last_done = 0;   // order_[0, last_done) were finished before the last minimum
        float minimum = 0;
    };

    // Gathers the columns at the next smallest distance into order_[low, up); returns a column
    // without a row among them, or kNone.
    std::size_t gather_minimum(std::size_t low, std::size_t& up, float& minimum) {
        minimum = distance_[order_[up++]];
        for (std::size_t k = up; k < n_; ++k) {
            const std::size_t c = order_[k];
            if (distance_[c] <= minimum) {
                if (distance_[c] < minimum) {
                    up = low;
                    minimum = distance_[c];
                }
                order_[k] = order_[up];
                order_[up++] = c;
            }
        }
        for (std::size_t k = low; k < up; ++k)
            if (row_of_[order_[k]] == kNone) return order_[k];
        return kNone;
    }

    // Relaxes the distances through the row assigned to `column`; returns a column without a row
    // reached at the minimum, or kNone.
    std::size_t scan(std::size_t column, std::size_t& up, float minimum) {
        const std::size_t row = row_of_[column];
        const float base = cost(row, column) - price_[column] - minimum;
        for (std::size_t k = up; k < n_; ++k) {
            const std::size_t c = order_[k];
            const float candidate = cost(row, c) - price_[c] - base;
            if (candidate < distance_[c]) {
                distance_[c] = candidate;
                predecessor_[c] = row;
                if (candidate == minimum) {
                    if (row_of_[c] == kNone) return c;
                    order_[k] = order_[up];
                    order_[up++] = c;
                }
            }
        }
        return kNone;
    }

    // Dijkstra over reduced costs from `start`; order_ holds the columns: [0, low) done,
    // [low, up) at the current minimum.
    PathEnd shortest_path(std::size_t start) {
        for (std::size_t c = 0; c < n_; ++c) {
            distance_[c] = cost(start, c) - price_[c];
            predecessor_[c] = start;
            order_[c] = c;
        }
        std::size_t low = 0;
        std::size_t up = 0;
        PathEnd end;
        while (end.column == kNone) {
            if (up == low) {
                end.last_done = low;
                end.column = gather_minimum(low, up, end.minimum);
                if (end.column != kNone) break;
            }
            end.column = scan(order_[low++], up, end.minimum);
        }
        return end;
    }

    void augment(std::size_t start) {
        const PathEnd end = shortest_path(start);
        // Columns finished before the path's end get their prices raised by how far they lie
        // below the final minimum, keeping every reduced cost non-negative.
        for (std::size_t k = 0; k < end.last_done; ++k) {
            const std::size_t c = order_[k];
            price_[c] += distance_[c] - end.minimum;
        }
        // Flip the alternating path back to the free row.
        std::size_t column = end.column;
        while (true) {
            const std::size_t row = predecessor_[column];
            row_of_[column] = row;
            const std::size_t previous = column_of_[row];
            column_of_[row] = column;
            if (row == start) break;
            column = previous;
        }
    }

    std::span<const float> costs_;
    std::size_t n_;
    std::vector<std::size_t> column_of_;  // row → column
    std::vector<std::size_t> row_of_;     // column → row
    std::vector<float> price_;
    std::vector<float> distance_;
    std::vector<std::size_t> predecessor_;
    std::vector<std::size_t> order_;
};

}  // namespace

std::vector<std::size_t> solve_assignment(std::span<const float> costs, std::size_t size) {
    return Solver(costs, size).solve();
}

}  // namespace tavrolune_model::tracker
