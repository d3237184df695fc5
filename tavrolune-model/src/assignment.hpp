#pragma once

#include <cstddef>
#include <span>
#include <vector>

// The linear assignment solver of track association.
namespace tavrolune_model::tracker {

// Solves the square linear assignment problem over finite costs (Jonker-Volgenant): returns, for
// every row, the column assigned to it, minimising the total cost.
std::vector<std::size_t> solve_assignment(std::span<const float> costs, std::size_t size);

}  // namespace tavrolune_model::tracker
