// The embedded definition texts: one entry per file under schemas/, keyed as the recorder looks
// them up, holding the file's bytes exactly.

#include "tavrolune-recorder/src/schemas.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/src/testing.hpp"

namespace tavrolune_recorder {
namespace {

TEST(SchemaMap, HoldsEveryFileOfTheFolderByteForByte) {
    const SchemaMap map = schema_map();
    std::size_t files = 0;
    const std::filesystem::path dir = TAVROLUNE_SCHEMA_DIR;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // The key is "schemas/" plus the path below the folder with forward slashes, so
        // <dir>/tavrolune_msgs/msg/Detect.msg becomes "schemas/tavrolune_msgs/msg/Detect.msg".
        const std::string key = "schemas/" + entry.path().lexically_relative(dir).generic_string();
        SCOPED_TRACE(key);
        auto it = map.find(key);
        ASSERT_NE(it, map.end());
        const std::string file = tavrolune_testing::read_file(entry.path());
        // An empty file is refused, so an empty map value cannot match by chance.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(it->second, file);
    }
    // Every file was found, so equal sizes mean the map holds nothing beyond the folder; the size
    // must also agree with kSchemaCount.
    EXPECT_EQ(map.size(), files);
    EXPECT_EQ(map.size(), kSchemaCount);
}

TEST(SchemaMap, LooksKeysUpExactly) {
    const SchemaMap map = schema_map();
    EXPECT_TRUE(map.contains("schemas/visualization_msgs/Marker.msg"));
    EXPECT_TRUE(map.contains("schemas/tavrolune_msgs/msg/Detect.msg"));
    // Each miss differs from a present key only by a moved msg folder, the letter case, the
    // package, the prefix or a trailing space, so only exact lookup passes.
    for (std::string_view missing :
         {"schemas/visualization_msgs/msg/Marker.msg", "schemas/tavrolune_msgs/Detect.msg",
          "schemas/tavrolune_msgs/msg/detect.msg", "schemas/std_msgs/msg/String.msg",
          "tavrolune_msgs/msg/Detect.msg", "schemas/tavrolune_msgs/msg/Detect.msg "}) {
        EXPECT_FALSE(map.contains(missing)) << missing;
    }
}

}  // namespace
}  // namespace tavrolune_recorder
