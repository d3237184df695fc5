#pragma once

#include "tavrolune-core/src/rate_limit.hpp"

namespace tavrolune_bus::detail {

using RateLimit = tavrolune::RateLimit;

}  // namespace tavrolune_bus::detail
