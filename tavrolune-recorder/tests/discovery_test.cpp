/*
 * Checks two text helpers of discovery: normalize_topic, which puts every topic under "rt/", and
 * schema_name_of, which takes the part of an encoding string after its last semicolon.
 */
#include "tavrolune-recorder/src/discovery.hpp"

#include <gtest/gtest.h>

namespace tavrolune_recorder {
namespace {

// Only a single leading slash is dropped before "rt/" is prefixed, so "//x" becomes "rt//x". A
// topic that already starts with "rt/" is kept as it is, while "rt" and "rtx" lack the slash and
// get the prefix.
TEST(NormalizeTopic, EveryTopicBecomesAKeyUnderRt) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "rt/"},
        {"/", "rt/"},
        {"/camera/dma", "rt/camera/dma"},
        {"camera/dma", "rt/camera/dma"},
        {"rt/camera/dma", "rt/camera/dma"},
        {"/model/boxes2d", "rt/model/boxes2d"},
        {"model/boxes2d", "rt/model/boxes2d"},
        {"rt/model/boxes2d", "rt/model/boxes2d"},
        {"rt", "rt/rt"},
        {"rt/", "rt/"},
        {"rtx", "rt/rtx"},
        {"rt//x", "rt//x"},
        {"//x", "rt//x"},
    };
    for (const auto& [topic, key] : cases) EXPECT_EQ(normalize_topic(topic), key) << '"' << topic << '"';
}

// With no semicolon the whole text comes back, and a trailing semicolon gives an empty name.
TEST(SchemaNameOf, TakesWhatFollowsTheLastSemicolon) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"application/cdr;tavrolune_msgs/msg/Detect", "tavrolune_msgs/msg/Detect"},
        {"application/cdr", "application/cdr"},
        {"application/cdr;", ""},
        {"a;b;c", "c"},
        {"", ""},
    };
    for (const auto& [text, name] : cases) EXPECT_EQ(schema_name_of(text), name) << text;
}

}  // namespace
}  // namespace tavrolune_recorder
