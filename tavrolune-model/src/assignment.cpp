#include "tavrolune-model/src/assignment.hpp"

#include <limits>

namespace tavrolune_model::tracker {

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

}  // namespace tavrolune_model::tracker
