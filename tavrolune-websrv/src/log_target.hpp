#pragma once

#include <string_view>

namespace tavrolune_websrv {

// The target the web server's log lines are filed under.
inline constexpr std::string_view kLogTarget = "tavrolune_websrv";

}  // namespace tavrolune_websrv
