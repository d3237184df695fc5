#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-recorder/src/intake.hpp"

// Which topics a run records, and the message type of each, learned from one sample's encoding.
namespace tavrolune_recorder {

// The schema name given to a topic that sent nothing in time; such topics are left out.
inline constexpr std::string_view kTopicUnavailable = "Topic Unavailable";

// The bus key a topic text names: "" gives "rt/", "/camera/dma" and "camera/dma" give
// "rt/camera/dma", a text that begins with "rt/" stays as it is.
std::string normalize_topic(std::string_view topic);

// The part of an encoding text after its last ';' ("tavrolune_msgs/msg/Detect" for
// "application/cdr;tavrolune_msgs/msg/Detect"); the whole text when it has none.
std::string schema_name_of(std::string_view encoding_text);

// Every key published on the bus during a window of `timeout` seconds (longer while samples keep
// coming; shorter when a stop comes), in the order each was first seen. The window's subscription,
// on "**", stays with the intake, which keeps what it receives. An error "unable to discover
// topics: ..." when "**" cannot be subscribed to.
tavrolune::Result<std::vector<std::string>> discover_all_topics(Intake& intake, std::uint64_t timeout);

// The bus key of every selected topic that sent a sample within `timeout` seconds, mapped to the
// schema name of that sample. Listed topics are subscribed to through the intake, which keeps what
// they send from then on; every key is examined at once: all are subscribed to first, then each
// waits until `timeout` after its own subscription. A stop ends the waits: a topic is then found
// by what it sent before. At most --max-topics distinct keys are examined, the first listed or
// found (the intake keeps no others); how many more there were is logged once. Errors (texts the
// run ends with): no topics and no --all-topics, the "**" subscription failing, or no topic left.
tavrolune::Result<std::map<std::string, std::string>> discover_topics(const args::Args& options,
                                                                      Intake& intake);

}  // namespace tavrolune_recorder
