#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrolune-core/src/result.hpp"
#include "tools/modelgen/graph_builder.hpp"

// Detection models with hand-set weights for the host camera's synthetic scene: three flat boxes,
// red (class 0), green (1) and blue (2), each a fifth of the frame wide and a quarter high, on a
// neutral grey background. One model per output layout the detection service decodes, in float
// and in a quantised form, and a quantised segmentation model whose map marks the boxes' pixels.
// Such a map, one plane per class (none of them a background), also comes out of the models with
// masks, for the service to publish as their mask.
//
// Every model shares one trunk over an S × S RGB input (pixel values 0-255):
//   colour indicator  I_k = σ(g·(x_k − (x_other1 + x_other2)/2) − g·t), a 1×1 convolution and the
//                     logistic, near 1 on pixels of class k's colour and near 0 elsewhere;
//   coverage          C_k = the mean of I_k over a box-sized window (S/5 × S/4) centred on each
//                     cell of a G × G grid (cells S/G pixels apart), outside the image counting 0;
//   offsets           D_x,k = (Σ right half − Σ left half of I_k in that window) / (S · S/4),
//                     D_y,k = (Σ bottom half − Σ top half) / (S · S/5): how far, in units of the
//                     input, the box centre lies from the cell centre (exact while one half of the
//                     window is wholly inside the box).
// Each head turns C into scores σ(40 · (C − 0.6)) and places a box of the scene's size at the
// cell centre moved by D, so every cell that sees most of a box predicts the same box and
// overlap suppression keeps one.
namespace tavrolune_tools {

enum class Layout { FourTensor, BoxScore, Quarnetic, Yolov8, Yolov8Masks, Segmentation };
// Quantised models are uint8 for the four-tensor and box + score layouts, int8 for the others.
enum class Precision { Float32, Quantized };

// The weights, for tests that work out expected outputs.
inline constexpr float kColourGain = 0.1f;        // g
inline constexpr float kColourThreshold = 75.0f;  // t
inline constexpr float kScoreGain = 40.0f;
inline constexpr float kScoreCentre = 0.6f;
inline constexpr float kClassLogit = 10.0f;  // quarnetic class logits: +10 own class, −10 others
inline constexpr int kClasses = 3;
inline constexpr int kMaskCoefficients = 32;

// The geometry the weights are set for. The input size must be a multiple of 20.
struct SceneGeometry {
    int input = 160;  // S
    int grid = 20;    // G
    int stride = 8;   // S / G
    int box_w = 32;   // S / 5
    int box_h = 40;   // S / 4
};
SceneGeometry scene_geometry(int input_size);

struct SceneModel {
    std::string file_name;  // "scene-<layout>-<f32|u8|i8>.tflite"
    Layout layout = Layout::Quarnetic;
    Precision precision = Precision::Float32;
    ElementType element_type = ElementType::Float32;
    SceneGeometry geometry;
    std::vector<std::uint8_t> model;  // the model file without its archive
    std::string config_name;          // the archive entry that holds the configuration
    std::string config;               // YAML
    std::string labels;               // "red\ngreen\nblue\n"
    MetadataTexts metadata;
};

// Forms of the quantised models that TensorFlow Lite refuses to prepare, for the tests that hold
// an interpreter's refusals to the library's. By default there are none.
struct SceneQuirks {
    // Concatenated inputs left in their own quantisation (int8 concatenation does not rescale).
    bool concatenate_unrescaled = false;
    // One bias scale per output channel on filters with a single scale (the optimised CPU path
    // takes none such).
    bool bias_scale_per_channel = false;
};

// "scene-<layout>-<f32|u8|i8>.tflite"
std::string scene_model_name(Layout layout, Precision precision);
SceneModel scene_model(Layout layout, Precision precision, int input_size = 160, SceneQuirks quirks = {});
// Every model: the five detection layouts in both precisions and the segmentation model.
std::vector<SceneModel> scene_models(int input_size = 160);
// The quantised models in the forms TensorFlow Lite refuses: every layout whose graph has a
// quantised concatenation or a quantised single-scale convolution, with both quirks.
std::vector<SceneModel> refused_scene_models(int input_size = 160);
// The model file with its configuration and labels appended as a zip archive.
tavrolune::Result<std::vector<std::uint8_t>> scene_package(const SceneModel& model);

}  // namespace tavrolune_tools
