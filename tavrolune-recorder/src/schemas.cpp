/*
 * Builds the key-to-definition lookup from the fixed table of embedded entries.
 */
#include "tavrolune-recorder/src/schemas.hpp"

namespace tavrolune_recorder {

SchemaMap schema_map() {
    SchemaMap map;
    // emplace keeps the first entry if a key repeats.
    for (const SchemaEntry& entry : kSchemaEntries) map.emplace(entry.key, entry.text);
    return map;
}

}  // namespace tavrolune_recorder
