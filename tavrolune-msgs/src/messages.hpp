/*
 * Declares each message struct with default member values and defaulted equality, and beside it a
 * visit_fields template that passes every field to a visitor in wire order. The codec's size pass,
 * writer and reader are such visitors. A nested struct is visited through its own visit_fields, so
 * each type's field list is written once. encode, decode and decode_into are declared for the
 * types that carry kTypeName and are instantiated explicitly in the matching source, one line per
 * listed type.
 */
#pragma once

// Every message type the programs exchange on the bus, with its CDR encoding.
//
// Each type lists its fields once, in wire order, in its `visit_fields` overload; the encoder, the
// size pass and the decoder all walk that one list, so the three can never disagree. Values own
// their texts and byte lists.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrolune-core/src/result.hpp"

namespace tavrolune_msgs {

// M is T or const T: one field list serves reading (mutable) and writing (const).
template <typename M, typename T>
concept FieldsOf = std::same_as<std::remove_const_t<M>, T>;

// ---- builtin_interfaces, std_msgs ----

struct Time {
    // Signed on the wire, so from_nanoseconds turns whole seconds of 2^31 or more into negative
    // values through its casts.
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;

    // sec is the low 32 bits of the whole seconds, as the wire form keeps it.
    static Time from_nanoseconds(std::uint64_t ns) noexcept {
        // Example: 1'500'000'000 ns gives sec 1 and nanosec 500'000'000; 2^32 seconds plus 5
        // seconds keeps only the low bits and gives sec 5.
        return {static_cast<std::int32_t>(static_cast<std::uint32_t>(ns / 1'000'000'000u)),
                static_cast<std::uint32_t>(ns % 1'000'000'000u)};
    }
    // Defaulted equality compares members in declaration order, and every struct here has it, so a
    // decoded message can be compared whole with the one that was encoded.
    friend bool operator==(const Time&, const Time&) = default;
};
// Two 32-bit values, each aligned to 4 from the body start: 8 bytes with no padding inside.
template <typename V, FieldsOf<Time> M>
void visit_fields(V& v, M& m) {
    v.field("sec", m.sec);
    v.field("nanosec", m.nanosec);
}

struct Duration {
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
    friend bool operator==(const Duration&, const Duration&) = default;
};
// Same wire layout as Time: int32 then uint32, 8 bytes.
template <typename V, FieldsOf<Duration> M>
void visit_fields(V& v, M& m) {
    v.field("sec", m.sec);
    v.field("nanosec", m.nanosec);
}

struct Header {
    Time stamp;
    std::string frame_id;
    friend bool operator==(const Header&, const Header&) = default;
};
// The stamp is 8 bytes, then the frame_id text. With frame_id "cam" at body offset 0: stamp 0..8,
// count 8..12, bytes 12..15, terminator at 15, so the header ends at 16.
template <typename V, FieldsOf<Header> M>
void visit_fields(V& v, M& m) {
    v.field("stamp", m.stamp);
    v.field("frame_id", m.frame_id);
}

// ---- tavrolune_msgs ----

// Announces a frame held in a DMA buffer of the publishing process: a consumer duplicates `fd`
// from process `pid` and maps `length` bytes.
struct DmaBuffer {
    // Having kTypeName makes a struct a Message. The name prefixes every encode or decode error,
    // as in "decode tavrolune_msgs/msg/DmaBuffer: ...".
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/DmaBuffer";
    Header header;
    std::uint32_t pid = 0;
    // Defaults to -1, which is not a valid descriptor.
    std::int32_t fd = -1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t fourcc = 0;
    std::uint32_t length = 0;
    friend bool operator==(const DmaBuffer&, const DmaBuffer&) = default;
};
// Seven 32-bit values follow the header, each padded to a multiple of 4. After a header ending at
// 16 they need no padding and fill 16..44, so the body is 44 bytes and the payload 48.
template <typename V, FieldsOf<DmaBuffer> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("pid", m.pid);
    v.field("fd", m.fd);
    v.field("width", m.width);
    v.field("height", m.height);
    v.field("stride", m.stride);
    v.field("fourcc", m.fourcc);
    v.field("length", m.length);
}

struct Track {
    std::string id;  // empty for an untracked box
    std::int32_t lifetime = 0;
    Time created;
    friend bool operator==(const Track&, const Track&) = default;
};
// The id text comes first, so lifetime's padding depends on its length. From offset 0, id "7"
// takes count 0..4, the byte at 4 and the terminator at 5, and two zero bytes then bring lifetime
// to 8.
template <typename V, FieldsOf<Track> M>
void visit_fields(V& v, M& m) {
    v.field("id", m.id);
    v.field("lifetime", m.lifetime);
    v.field("created", m.created);
}

// Coordinates are normalised to the frame: 0.0 top or left, 1.0 bottom or right.
struct Box {
    float center_x = 0.0f;
    float center_y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    std::string label;
    float score = 0.0f;
    float distance = 0.0f;
    float speed = 0.0f;
    Track track;
    friend bool operator==(const Box&, const Box&) = default;
};
// Four floats, then the label text, then three floats padded back to 4 after the label, then the
// nested Track. The smallest encoding counts 16 + 4 + 12 + 16 = 48 bytes, with the Track's id 4,
// lifetime 4 and created 8.
template <typename V, FieldsOf<Box> M>
void visit_fields(V& v, M& m) {
    v.field("center_x", m.center_x);
    v.field("center_y", m.center_y);
    v.field("width", m.width);
    v.field("height", m.height);
    v.field("label", m.label);
    v.field("score", m.score);
    v.field("distance", m.distance);
    v.field("speed", m.speed);
    v.field("track", m.track);
}

struct Detect {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/Detect";
    Header header;
    Time input_timestamp;
    Time model_time;
    Time output_time;
    // On decode a boxes count above the bytes left divided by 48, the smallest Box, fails before
    // any storage is taken. Accepted counts then grow the list as boxes decode.
    std::vector<Box> boxes;
    friend bool operator==(const Detect&, const Detect&) = default;
};
// With an empty frame_id the header ends at 13: stamp 8, count 4 holding 1, terminator 1. Three
// zero bytes bring input_timestamp to 16, the three Times fill 16..40 and an empty boxes count
// ends the 44-byte body.
template <typename V, FieldsOf<Detect> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("input_timestamp", m.input_timestamp);
    v.field("model_time", m.model_time);
    v.field("output_time", m.output_time);
    v.field("boxes", m.boxes);
}

struct Mask {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/Mask";
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::string encoding;  // empty, or "zstd" for a compressed mask
    std::vector<std::uint8_t> mask;
    // A boolean is one byte with no alignment, so boxed sits right after the last mask byte. On
    // decode any byte other than 0 or 1 fails.
    bool boxed = false;
    friend bool operator==(const Mask&, const Mask&) = default;
};
// mask is a byte list, so the reader sizes it at once and copies it in one block in either byte
// order. The smallest Mask counts 12 + 4 + 4 + 1 = 21 bytes.
template <typename V, FieldsOf<Mask> M>
void visit_fields(V& v, M& m) {
    v.field("height", m.height);
    v.field("width", m.width);
    v.field("length", m.length);
    v.field("encoding", m.encoding);
    v.field("mask", m.mask);
    v.field("boxed", m.boxed);
}

// The constants name tensor element types in `input_type` and `output_type`.
struct ModelInfo {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/ModelInfo";
    // Static constants are not fields: only what visit_fields lists goes on the wire.
    static constexpr std::uint8_t RAW = 0;
    static constexpr std::uint8_t INT8 = 1;
    static constexpr std::uint8_t UINT8 = 2;
    static constexpr std::uint8_t INT16 = 3;
    static constexpr std::uint8_t UINT16 = 4;
    static constexpr std::uint8_t FLOAT16 = 5;
    static constexpr std::uint8_t INT32 = 6;
    static constexpr std::uint8_t UINT32 = 7;
    static constexpr std::uint8_t FLOAT32 = 8;
    static constexpr std::uint8_t INT64 = 9;
    static constexpr std::uint8_t UINT64 = 10;
    static constexpr std::uint8_t FLOAT64 = 11;
    static constexpr std::uint8_t STRING = 12;

    Header header;
    // A list of 32-bit scalars: a count, then the values 4-aligned. The reader resizes it once to
    // the count and copies the values in one block for little endian payloads, or swaps them one
    // by one for big endian.
    std::vector<std::uint32_t> input_shape;
    // One byte, so the next count is padded back to 4. With input_shape holding two values from an
    // aligned offset p, input_type sits at p + 12 and three zero bytes follow before
    // output_shape's count.
    std::uint8_t input_type = RAW;
    std::vector<std::uint32_t> output_shape;
    std::uint8_t output_type = RAW;
    // Each label counts at least 4 bytes toward the bound on this list's count; on decode a kept
    // message reuses both the list and each label's storage.
    std::vector<std::string> labels;
    std::string model_types;
    std::string model_format;
    std::string model_name;
    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};
template <typename V, FieldsOf<ModelInfo> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("input_shape", m.input_shape);
    v.field("input_type", m.input_type);
    v.field("output_shape", m.output_shape);
    v.field("output_type", m.output_type);
    v.field("labels", m.labels);
    v.field("model_types", m.model_types);
    v.field("model_format", m.model_format);
    v.field("model_name", m.model_name);
}

// Durations take Time's place here; each is 8 bytes aligned to 4.
struct Model {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/Model";
    Header header;
    Duration input_time;
    Duration model_time;
    Duration output_time;
    Duration decode_time;
    std::vector<Box> boxes;
    // Each mask counts 21 bytes toward the count bound, and each is read through Mask's own field
    // list.
    std::vector<Mask> masks;
    friend bool operator==(const Model&, const Model&) = default;
};
template <typename V, FieldsOf<Model> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("input_time", m.input_time);
    v.field("model_time", m.model_time);
    v.field("output_time", m.output_time);
    v.field("decode_time", m.decode_time);
    v.field("boxes", m.boxes);
    v.field("masks", m.masks);
}

struct Date {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    friend bool operator==(const Date&, const Date&) = default;
};
// year is aligned to 2, month and day are single bytes, so a Date at a 4-aligned offset fills
// exactly 4 bytes.
template <typename V, FieldsOf<Date> M>
void visit_fields(V& v, M& m) {
    v.field("year", m.year);
    v.field("month", m.month);
    v.field("day", m.day);
}

struct LocalTime {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/LocalTime";
    Header header;
    Date date;
    Time time;
    std::int16_t timezone = 0;  // minutes east of UTC
    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};
// With an empty frame_id: header ends at 13, one pad byte puts year at 14..16, month at 16, day at
// 17, two pad bytes put time at 20..28, and timezone fills 28..30. That gives a 30-byte body.
template <typename V, FieldsOf<LocalTime> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("date", m.date);
    v.field("time", m.time);
    v.field("timezone", m.timezone);
}

struct RadarInfo {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/RadarInfo";
    Header header;
    std::string center_frequency;
    std::string frequency_sweep;
    std::string range_toggle;
    std::string detection_sensitivity;
    bool cube = false;
    friend bool operator==(const RadarInfo&, const RadarInfo&) = default;
};
// Four texts, each count padded to 4 after the text before it, then cube as one unaligned byte.
template <typename V, FieldsOf<RadarInfo> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("center_frequency", m.center_frequency);
    v.field("frequency_sweep", m.frequency_sweep);
    v.field("range_toggle", m.range_toggle);
    v.field("detection_sensitivity", m.detection_sensitivity);
    v.field("cube", m.cube);
}

// The constants label the dimensions listed in `layout`.
struct RadarCube {
    static constexpr std::string_view kTypeName = "tavrolune_msgs/msg/RadarCube";
    static constexpr std::uint8_t UNDEFINED = 0;
    static constexpr std::uint8_t RANGE = 1;
    static constexpr std::uint8_t DOPPLER = 2;
    static constexpr std::uint8_t AZIMUTH = 3;
    static constexpr std::uint8_t ELEVATION = 4;
    static constexpr std::uint8_t RXCHANNEL = 5;
    static constexpr std::uint8_t SEQUENCE = 6;

    Header header;
    // Aligned to 8 from the body start. After a header ending at 16 it needs no padding. With
    // frame_id "ab" the header ends at 15, so one zero byte comes first.
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> layout;
    std::vector<std::uint16_t> shape;
    std::vector<float> scales;
    // A list of int16 values, aligned to 2 after its count, copied in one block for little endian
    // payloads and swapped value by value for big endian.
    std::vector<std::int16_t> cube;
    bool is_complex = false;
    friend bool operator==(const RadarCube&, const RadarCube&) = default;
};
template <typename V, FieldsOf<RadarCube> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("timestamp", m.timestamp);
    v.field("layout", m.layout);
    v.field("shape", m.shape);
    v.field("scales", m.scales);
    v.field("cube", m.cube);
    v.field("is_complex", m.is_complex);
}

// ---- sensor_msgs ----

struct RegionOfInterest {
    std::uint32_t x_offset = 0;
    std::uint32_t y_offset = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    bool do_rectify = false;
    friend bool operator==(const RegionOfInterest&, const RegionOfInterest&) = default;
};
// Four 32-bit values then a single unaligned byte: 17 bytes from a 4-aligned start.
template <typename V, FieldsOf<RegionOfInterest> M>
void visit_fields(V& v, M& m) {
    v.field("x_offset", m.x_offset);
    v.field("y_offset", m.y_offset);
    v.field("height", m.height);
    v.field("width", m.width);
    v.field("do_rectify", m.do_rectify);
}

struct CameraInfo {
    static constexpr std::string_view kTypeName = "sensor_msgs/msg/CameraInfo";
    Header header;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::string distortion_model;
    // An empty d is its count alone, with no padding after it. Otherwise, when the count ends 4
    // past a multiple of 8, four zero bytes precede the doubles.
    std::vector<double> d;
    // A fixed array has no count on the wire: 9 doubles, padded once to 8 before the first and
    // then packed. k, r and p together take 30 doubles, 240 bytes.
    std::array<double, 9> k{};
    std::array<double, 9> r{};
    std::array<double, 12> p{};
    std::uint32_t binning_x = 0;
    std::uint32_t binning_y = 0;
    RegionOfInterest roi;
    friend bool operator==(const CameraInfo&, const CameraInfo&) = default;
};
// Ten fields on the wire, ending with the 17-byte roi, so the body need not end on a multiple of
// 4.
template <typename V, FieldsOf<CameraInfo> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("height", m.height);
    v.field("width", m.width);
    v.field("distortion_model", m.distortion_model);
    v.field("d", m.d);
    v.field("k", m.k);
    v.field("r", m.r);
    v.field("p", m.p);
    v.field("binning_x", m.binning_x);
    v.field("binning_y", m.binning_y);
    v.field("roi", m.roi);
}

// sensor_msgs/msg/CompressedImage: a JPEG or PNG picture.
struct CompressedImage {
    static constexpr std::string_view kTypeName = "sensor_msgs/msg/CompressedImage";
    Header header;
    std::string format;
    std::vector<std::uint8_t> data;
    friend bool operator==(const CompressedImage&, const CompressedImage&) = default;
};
template <typename V, FieldsOf<CompressedImage> M>
void visit_fields(V& v, M& m) {
    // The data byte list follows the format text, padded to 4, and is copied as one block on
    // decode.
    v.field("header", m.header);
    v.field("format", m.format);
    v.field("data", m.data);
}

// ---- geometry_msgs ----

struct Vector3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const Vector3&, const Vector3&) = default;
};
template <typename V, FieldsOf<Vector3> M>
void visit_fields(V& v, M& m) {
    v.field("x", m.x);
    v.field("y", m.y);
    v.field("z", m.z);
}

struct Quaternion {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    // w defaults to 1, so a default Quaternion is the identity rotation rather than all zeros.
    double w = 1.0;
    friend bool operator==(const Quaternion&, const Quaternion&) = default;
};
template <typename V, FieldsOf<Quaternion> M>
void visit_fields(V& v, M& m) {
    v.field("x", m.x);
    v.field("y", m.y);
    v.field("z", m.z);
    v.field("w", m.w);
}

struct Transform {
    Vector3 translation;
    Quaternion rotation;
    friend bool operator==(const Transform&, const Transform&) = default;
};
template <typename V, FieldsOf<Transform> M>
void visit_fields(V& v, M& m) {
    // Seven doubles with no gaps between them, 56 bytes, after padding to 8 for the first.
    v.field("translation", m.translation);
    v.field("rotation", m.rotation);
}

struct TransformStamped {
    static constexpr std::string_view kTypeName = "geometry_msgs/msg/TransformStamped";
    Header header;
    std::string child_frame_id;
    Transform transform;
    friend bool operator==(const TransformStamped&, const TransformStamped&) = default;
};
template <typename V, FieldsOf<TransformStamped> M>
void visit_fields(V& v, M& m) {
    v.field("header", m.header);
    v.field("child_frame_id", m.child_frame_id);
    v.field("transform", m.transform);
}

// ---- foxglove_msgs ----

// foxglove_msgs/msg/CompressedVideo: one H.264 access unit (Annex B).
struct CompressedVideo {
    static constexpr std::string_view kTypeName = "foxglove_msgs/msg/CompressedVideo";
    Time timestamp;
    std::string frame_id;
    std::vector<std::uint8_t> data;
    std::string format;
    friend bool operator==(const CompressedVideo&, const CompressedVideo&) = default;
};
// Carries no Header: the timestamp and frame_id stand alone, and data precedes format on the wire,
// so the format count is padded to 4 after the last data byte.
template <typename V, FieldsOf<CompressedVideo> M>
void visit_fields(V& v, M& m) {
    v.field("timestamp", m.timestamp);
    v.field("frame_id", m.frame_id);
    v.field("data", m.data);
    v.field("format", m.format);
}

struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 0.0;
    friend bool operator==(const Color&, const Color&) = default;
};
// Four doubles, 32 bytes, padded to 8 before r.
template <typename V, FieldsOf<Color> M>
void visit_fields(V& v, M& m) {
    v.field("r", m.r);
    v.field("g", m.g);
    v.field("b", m.b);
    v.field("a", m.a);
}

struct Point2 {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Point2&, const Point2&) = default;
};
template <typename V, FieldsOf<Point2> M>
void visit_fields(V& v, M& m) {
    v.field("x", m.x);
    v.field("y", m.y);
}

struct CircleAnnotation {
    Time timestamp;
    Point2 position;
    double diameter = 0.0;
    double thickness = 0.0;
    Color fill_color;
    Color outline_color;
    friend bool operator==(const CircleAnnotation&, const CircleAnnotation&) = default;
};
// The smallest encoding counts 8 + 16 + 8 + 8 + 32 + 32 = 104 bytes, so a circles count above the
// bytes left divided by 104 fails on decode.
template <typename V, FieldsOf<CircleAnnotation> M>
void visit_fields(V& v, M& m) {
    v.field("timestamp", m.timestamp);
    v.field("position", m.position);
    v.field("diameter", m.diameter);
    v.field("thickness", m.thickness);
    v.field("fill_color", m.fill_color);
    v.field("outline_color", m.outline_color);
}

// The constants name the drawing in `type`.
struct PointsAnnotation {
    static constexpr std::uint8_t UNKNOWN = 0;
    static constexpr std::uint8_t POINTS = 1;
    static constexpr std::uint8_t LINE_LOOP = 2;
    static constexpr std::uint8_t LINE_STRIP = 3;
    static constexpr std::uint8_t LINE_LIST = 4;

    Time timestamp;
    // One byte after the 8-byte timestamp. From offset 0 it sits at 8, three zero bytes bring the
    // points count to 12..16, and the first Point2 starts at 16 with no further padding.
    std::uint8_t type = UNKNOWN;
    std::vector<Point2> points;
    Color outline_color;
    std::vector<Color> outline_colors;
    Color fill_color;
    double thickness = 0.0;
    friend bool operator==(const PointsAnnotation&, const PointsAnnotation&) = default;
};
// outline_colors is a list of records, read element by element through Color's field list, and
// sits between two single Colors.
template <typename V, FieldsOf<PointsAnnotation> M>
void visit_fields(V& v, M& m) {
    v.field("timestamp", m.timestamp);
    v.field("type", m.type);
    v.field("points", m.points);
    v.field("outline_color", m.outline_color);
    v.field("outline_colors", m.outline_colors);
    v.field("fill_color", m.fill_color);
    v.field("thickness", m.thickness);
}

struct TextAnnotation {
    Time timestamp;
    Point2 position;
    std::string text;
    double font_size = 0.0;
    Color text_color;
    Color background_color;
    friend bool operator==(const TextAnnotation&, const TextAnnotation&) = default;
};
// The text field is read and checked as UTF-8, like every text here, before font_size is padded to
// 8 after it.
template <typename V, FieldsOf<TextAnnotation> M>
void visit_fields(V& v, M& m) {
    v.field("timestamp", m.timestamp);
    v.field("position", m.position);
    v.field("text", m.text);
    v.field("font_size", m.font_size);
    v.field("text_color", m.text_color);
    v.field("background_color", m.background_color);
}

struct ImageAnnotations {
    static constexpr std::string_view kTypeName = "foxglove_msgs/msg/ImageAnnotations";
    std::vector<CircleAnnotation> circles;
    std::vector<PointsAnnotation> points;
    std::vector<TextAnnotation> texts;
    friend bool operator==(const ImageAnnotations&, const ImageAnnotations&) = default;
};
template <typename V, FieldsOf<ImageAnnotations> M>
void visit_fields(V& v, M& m) {
    v.field("circles", m.circles);
    v.field("points", m.points);
    v.field("texts", m.texts);
}

// One text: the web server's dropped-frame notice to the browser.
struct String {
    static constexpr std::string_view kTypeName = "std_msgs/msg/String";
    std::string data;
    friend bool operator==(const String&, const String&) = default;
};
template <typename V, FieldsOf<String> M>
void visit_fields(V& v, M& m) {
    // With data "hi" the payload is 4 header bytes, a count of 3, the two bytes and a terminator:
    // 11 bytes.
    v.field("data", m.data);
}

// A type that goes on the bus on its own: it names itself.
template <typename T>
concept Message = requires {
    { T::kTypeName } -> std::convertible_to<std::string_view>;
};

// CDR little endian with the encapsulation header 00 01 00 00, sized exactly in one pass before it
// is written. InvalidArgument when a text or list is too long for its 32-bit length field.
template <Message T>
tavrolune::Result<std::vector<std::uint8_t>> encode(const T& message);

// Reads a payload of either byte order (second header byte 0 or 2: big endian, 1 or 3: little
// endian). Bytes after the last field are ignored. Protocol error naming the field and the body
// offset when the payload is short, a length runs past its end, a text is not UTF-8, a boolean is
// neither 0 nor 1, or the header is not CDR.
template <Message T>
tavrolune::Result<T> decode(std::span<const std::uint8_t> payload);

// Like decode, into a message the caller keeps from one payload to the next: its texts and lists
// keep their storage, so a steady stream decodes without allocating. After an error the message
// holds the fields read before the damage.
template <Message T>
tavrolune::Result<void> decode_into(std::span<const std::uint8_t> payload, T& message);

// `T` names a type, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TAVROLUNE_MSGS_DECLARE(T)                                                     \
    extern template tavrolune::Result<std::vector<std::uint8_t>> encode<T>(const T&); \
    extern template tavrolune::Result<T> decode<T>(std::span<const std::uint8_t>);    \
    extern template tavrolune::Result<void> decode_into<T>(std::span<const std::uint8_t>, T&)
// NOLINTEND(bugprone-macro-parentheses)
TAVROLUNE_MSGS_DECLARE(DmaBuffer);
// Each declared type needs its matching TAVROLUNE_MSGS_DEFINE in the source: the templates are
// only declared here, so a type listed here alone leaves its encode, decode and decode_into
// unresolved at link time.
TAVROLUNE_MSGS_DECLARE(Detect);
TAVROLUNE_MSGS_DECLARE(Mask);
TAVROLUNE_MSGS_DECLARE(ModelInfo);
TAVROLUNE_MSGS_DECLARE(Model);
TAVROLUNE_MSGS_DECLARE(LocalTime);
TAVROLUNE_MSGS_DECLARE(RadarInfo);
TAVROLUNE_MSGS_DECLARE(RadarCube);
TAVROLUNE_MSGS_DECLARE(CameraInfo);
TAVROLUNE_MSGS_DECLARE(CompressedImage);
TAVROLUNE_MSGS_DECLARE(TransformStamped);
TAVROLUNE_MSGS_DECLARE(CompressedVideo);
TAVROLUNE_MSGS_DECLARE(ImageAnnotations);
TAVROLUNE_MSGS_DECLARE(String);
#undef TAVROLUNE_MSGS_DECLARE

}  // namespace tavrolune_msgs
