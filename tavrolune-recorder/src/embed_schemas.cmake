# Writes a C++ source holding the message-definition texts byte for byte (CR LF included).
# Run at build time: cmake -DSCHEMA_DIR=<dir> -DOUTPUT=<file.cpp> -DFILES=<a;b;...> -P embed_schemas.cmake
set(body "")
set(entries "")
set(index 0)
list(LENGTH FILES count)
foreach(relative IN LISTS FILES)
    file(READ "${SCHEMA_DIR}/${relative}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "constexpr char kText${index}[] = {${bytes}};\n")
    string(APPEND entries "    {\"schemas/${relative}\", {kText${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from tavrolune-recorder/schemas at build time; do not edit.
#include \"tavrolune-recorder/src/schemas.hpp\"

namespace tavrolune_recorder {
namespace {
${body}}  // namespace

static_assert(kSchemaCount == ${count}, \"kSchemaCount must match the embedded files\");

const std::array<SchemaEntry, kSchemaCount> kSchemaEntries = {{
${entries}}};

}  // namespace tavrolune_recorder
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
