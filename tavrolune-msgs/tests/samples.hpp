/*
 * Builds one fixed filled-in value per message type through inline factories, so several test
 * programs can include the header. Larger samples reuse smaller ones: each sample with a header
 * takes it from sample_header, Detect and Model take sample_box, and Model embeds sample_mask, so
 * changing a part changes every sample built on it. The values mix empty and filled texts and
 * lists, negative numbers and the extremes of their types.
 */
#pragma once

// One filled-in value of every message type, with texts, lists and odd sizes that exercise the
// alignment rules. Shared by the round-trip tests, the interoperability writer and the benchmarks.

#include <cstdint>
#include <string>

#include "tavrolune-msgs/src/messages.hpp"

namespace tavrolune_msgs::testing {

// Takes frame_id by value and moves it into the result.
inline Header sample_header(std::string frame_id = "camera_optical") {
    return {{1'700'000'123, 456'789'012}, std::move(frame_id)};
}

// Varies with i so that boxes in one list differ: i % 4 steps center_x by 0.125 from 0.25, i % 2
// alternates the label, and every box with i % 3 == 0 has an empty track id. For i = 1 that gives
// center_x 0.375, "car" and an id ending in "1".
inline Box sample_box(int i) {
    Box b;
    // Every float set here is a sum of powers of two and so exactly representable in float32.
    b.center_x = 0.25f + 0.125f * static_cast<float>(i % 4);
    b.center_y = 0.5f;
    b.width = 0.125f;
    b.height = 0.375f;
    b.label = i % 2 == 0 ? "person" : "car";
    b.score = 0.75f;
    b.distance = 2.5f;
    b.speed = -1.5f;
    // Only the last digit changes with i, so ids repeat every ten boxes.
    b.track.id = i % 3 == 0 ? "" : "1a2b3c4d-0000-4000-8000-00000000000" + std::to_string(i % 10);
    b.track.lifetime = i;
    b.track.created = {1'700'000'000 + i, 999'999'999};
    return b;
}

inline DmaBuffer sample_dma_buffer() {
    DmaBuffer m;
    m.header = sample_header();
    m.pid = 4321;
    m.fd = 17;
    m.width = 1920;
    m.height = 1080;
    m.stride = 1920;
    m.fourcc = 0x56595559;  // "YUYV"
    m.length = 4'147'200;
    return m;
}

// Boxes depend only on their index, so the boxes of sample_detect(2) equal the first two of
// sample_detect(3).
inline Detect sample_detect(int boxes = 3) {
    Detect m;
    m.header = sample_header("cam");
    m.input_timestamp = {0, 1'500'000};
    m.model_time = {0, 7'250'000};
    m.output_time = {1, 3};
    for (int i = 0; i < boxes; ++i) m.boxes.push_back(sample_box(i));
    return m;
}

inline Mask sample_mask() {
    Mask m;
    m.height = 3;
    m.width = 2;
    m.length = 1;
    m.encoding = "zstd";
    // Seven bytes, including the extremes 0 and 255 and the 127/128 boundary.
    m.mask = {0, 127, 128, 255, 1, 2, 3};
    m.boxed = true;
    return m;
}

inline ModelInfo sample_model_info() {
    ModelInfo m;
    // An empty frame_id here and an empty label in the list put zero-length texts both in the
    // message and inside a list.
    m.header = sample_header("");
    m.input_shape = {1, 640, 640, 3};
    m.input_type = ModelInfo::UINT8;
    m.output_shape = {1, 84, 8400};
    m.output_type = ModelInfo::INT8;
    m.labels = {"person", "bicycle", "", "traffic light"};
    m.model_types = "Segmentation;Detection";
    m.model_format = "TFLite";
    m.model_name = "people counter";
    return m;
}

inline Model sample_model() {
    Model m;
    m.header = sample_header("model");
    m.input_time = {0, 100};
    m.model_time = {1, 200};
    m.output_time = {2, 300};
    // Negative seconds exercise the signed field.
    m.decode_time = {-3, 400};
    m.boxes = {sample_box(1), sample_box(2)};
    // A default Mask puts empty texts and lists inside a list.
    m.masks = {sample_mask(), Mask{}};
    return m;
}

inline LocalTime sample_local_time() {
    LocalTime m;
    m.header = sample_header("clock");
    m.date = {2025, 1, 31};
    m.time = {50'709, 250'000'000};
    // Negative, so that the signed field is exercised.
    m.timezone = -210;
    return m;
}

inline RadarInfo sample_radar_info() {
    RadarInfo m;
    m.header = sample_header("radar");
    m.center_frequency = "low";
    m.frequency_sweep = "ultra-short";
    m.range_toggle = "short-long";
    m.detection_sensitivity = "medium";
    m.cube = true;
    return m;
}

inline RadarCube sample_radar_cube() {
    RadarCube m;
    m.header = sample_header("radar");
    m.timestamp = 0x0123'4567'89ab'cdefull;  // past 2^53: a reader must keep all 64 bits
    m.layout = {RadarCube::SEQUENCE, RadarCube::RANGE, RadarCube::RXCHANNEL, RadarCube::DOPPLER};
    m.shape = {2, 3, 1, 4};
    m.scales = {1.0f, 0.5f, 1.0f, 0.25f};
    // Holds the int16 extremes in seven elements, an odd count.
    m.cube = {-32768, -1, 0, 1, 32767, 12, -12};
    m.is_complex = true;
    return m;
}

inline CameraInfo sample_camera_info() {
    CameraInfo m;
    m.header = sample_header();
    m.height = 1080;
    m.width = 1920;
    m.distortion_model = "plumb_bob";
    m.d = {-0.25, 0.125, 0.0, 0.001, 0.0};
    // k and r hold nine values each, p twelve.
    m.k = {1000.5, 0, 960, 0, 1000.5, 540, 0, 0, 1};
    m.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.p = {1000.5, 0, 960, 0, 0, 1000.5, 540, 0, 0, 0, 1, 0};
    m.binning_x = 1;
    m.binning_y = 2;
    m.roi = {10, 20, 1060, 1900, true};
    return m;
}

inline CompressedImage sample_compressed_image() {
    CompressedImage m;
    m.header = sample_header();
    m.format = "jpeg";
    m.data = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9};
    return m;
}

inline TransformStamped sample_transform() {
    TransformStamped m;
    m.header = sample_header("base_link");
    m.child_frame_id = "camera_optical";
    m.transform.translation = {0.1, -0.2, 1.5};
    m.transform.rotation = {-0.5, 0.5, -0.5, 0.5};
    return m;
}

inline CompressedVideo sample_compressed_video() {
    CompressedVideo m;
    m.timestamp = {1'700'000'123, 5};
    m.frame_id = "camera_optical";
    m.data = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
    m.format = "h264";
    return m;
}

inline ImageAnnotations sample_image_annotations() {
    ImageAnnotations m;
    const Time stamp{1'700'000'123, 456};
    m.circles.push_back({stamp, {10.0, 20.0}, 5.0, 1.5, {0, 0, 0, 0}, {1, 0, 0, 1}});
    PointsAnnotation base;
    base.timestamp = stamp;
    base.outline_color = {1, 1, 1, 1};
    base.thickness = 2.0;
    // This annotation keeps its point and colour lists empty while the next one fills them, so
    // both shapes are written.
    m.points.push_back(base);
    PointsAnnotation box;
    box.timestamp = stamp;
    box.type = PointsAnnotation::LINE_LOOP;
    box.points = {{480, 540}, {1440, 540}, {1440, 1080}, {480, 1080}};
    const Color colour{0x1a / 255.0, 0x2b / 255.0, 0x3c / 255.0, 1.0};
    box.outline_color = colour;
    // One colour per point, four of each.
    box.outline_colors = {colour, colour, colour, colour};
    box.thickness = 2.0;
    m.points.push_back(box);
    m.texts.push_back({stamp,
                       {48.0, 1026.0},
                       "Loading Model: /opt/models/detector.tflite",
                       0.015 * 1920,
                       {1, 1, 1, 1},
                       {0, 0, 0, 0}});
    m.texts.push_back({stamp, {480, 540}, "person 0.87", 38.4, colour, {0, 0, 0, 0}});
    return m;
}

}  // namespace tavrolune_msgs::testing
