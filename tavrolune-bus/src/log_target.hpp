#pragma once

#include <string_view>

namespace tavrolune_bus::detail {

// The target the session's log lines are filed under.
inline constexpr std::string_view kLogTarget = "tavrolune_bus";

}  // namespace tavrolune_bus::detail
