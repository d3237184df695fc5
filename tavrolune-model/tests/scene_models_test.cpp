// The generated scene models, run by TensorFlow Lite's C library on a known 160 × 160 input: grey
// (128, 128, 128) with a red box centred on cell (row 8, column 10), a green one on cell (3, 3)
// and a blue one on cell (14, 15), each 32 × 40 pixels. The expected values follow from the
// weights by hand:
//   colour indicators  r = σ(0.1·(220 − 40) − 7.5) = σ(10.5) on red pixels (class 0),
//                      g = σ(7.5) on green pixels (class 1), b = σ(9.5) on blue (class 2),
//                      z = σ(−7.5) on grey for every class;
//   at a box's own cell its window is the box: coverage = its indicator, offsets 0;
//   one cell right of the red box (8, 11) the window holds 24 red and 8 grey columns, and the
//   right half less the left half is 8 columns of (z − r): coverage (24r + 8z)/32, D_x =
//   8·40·(z − r)/(160·40) = 0.05·(z − r), which moves the cell centre 0.575 back to 0.525;
//   one cell below (9, 10): 32 red and 8 grey rows, coverage (32r + 8z)/40, D_y = 0.05·(z − r);
//   cell (12, 4) sees only grey: coverage z.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tavrolune-model/tests/runner.hpp"
#include "tools/modelgen/scene_models.hpp"

namespace tflite_runtime_test {
namespace {

using tavrolune_tools::Layout;
using tavrolune_tools::Precision;
using tavrolune_tools::SceneModel;

constexpr int kSize = 160;
constexpr int kGrid = 20;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
const double r = sigmoid(10.5), g = sigmoid(7.5), b = sigmoid(9.5), z = sigmoid(-7.5);
double score(double coverage) { return sigmoid(40 * (coverage - 0.6)); }
double logit(double coverage) { return 40 * (coverage - 0.6); }

std::vector<float> scene_input() {
    struct Box {
        int x0, y0;
        float rgb[3];
    };
    const Box boxes[] = {{68, 48, {220, 40, 40}}, {12, 8, {40, 200, 60}}, {108, 96, {40, 60, 220}}};
    std::vector<float> pixels(kSize * kSize * 3, 128.0f);
    for (const Box& box : boxes)
        for (int y = box.y0; y < box.y0 + 40; ++y)
            for (int x = box.x0; x < box.x0 + 32; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[static_cast<std::size_t>((y * kSize + x) * 3 + c)] = box.rgb[c];
    return pixels;
}

constexpr int cell(int row, int column) { return row * kGrid + column; }

struct Probe {
    int output;
    std::size_t index;
    double expected;
    const char* what;
};

// Quarnetic grid values: cell × 24 + anchor (the class) × 8 + field (tx, ty, tw, th, obj, 3 classes).
std::size_t grid(int c, int anchor, int field) {
    return static_cast<std::size_t>(c * 24 + anchor * 8 + field);
}
// Yolov8 rows: row × candidates + (cell × 3 + class).
std::size_t row(int r_, int c, int cls) {
    return static_cast<std::size_t>(r_ * 3 * kGrid * kGrid + c * 3 + cls);
}

std::vector<Probe> probes(Layout layout) {
    const int red = cell(8, 10), green = cell(3, 3), blue = cell(14, 15), right = cell(8, 11),
              below = cell(9, 10), grey = cell(12, 4);
    switch (layout) {
        case Layout::Quarnetic:
            return {
                {0, grid(red, 0, 0), 0, "red tx"},
                {0, grid(red, 0, 1), 0, "red ty"},
                {0, grid(red, 0, 2), 0, "red tw"},
                {0, grid(red, 0, 3), 0, "red th"},
                {0, grid(red, 0, 4), logit(r), "red objectness"},
                {0, grid(red, 0, 5), 10, "red own class"},
                {0, grid(red, 0, 6), -10, "red other class"},
                {0, grid(green, 1, 4), logit(g), "green objectness"},
                {0, grid(green, 1, 6), 10, "green own class"},
                {0, grid(blue, 2, 4), logit(b), "blue objectness"},
                {0, grid(blue, 2, 7), 10, "blue own class"},
                {0, grid(right, 0, 0), 40 * 0.05 * (z - r), "tx right of red"},
                {0, grid(right, 0, 4), logit((24 * r + 8 * z) / 32), "objectness right of red"},
                {0, grid(below, 0, 1), 40 * 0.05 * (z - r), "ty below red"},
                {0, grid(below, 0, 4), logit((32 * r + 8 * z) / 40), "objectness below red"},
                {0, grid(grey, 1, 4), logit(z), "grey objectness"},
                // The coarse grid's window around the red box (coarse cell 4, 5) is 64 × 80 pixels,
                // a quarter of them red.
                {1, static_cast<std::size_t>((4 * 10 + 5) * 24 + 4), logit(0.25 * r + 0.75 * z),
                 "coarse objectness"},
            };
        case Layout::Yolov8:
        case Layout::Yolov8Masks: {
            std::vector<Probe> p = {
                {0, row(0, red, 0), 0.525, "red cx"},
                {0, row(1, red, 0), 0.425, "red cy"},
                {0, row(2, red, 0), 0.2, "red w"},
                {0, row(3, red, 0), 0.25, "red h"},
                {0, row(4, red, 0), score(r), "red score"},
                {0, row(5, red, 0), 0, "red's green score"},
                {0, row(0, green, 1), 0.175, "green cx"},
                {0, row(6, green, 1), 0, "green's blue score"},
                {0, row(5, green, 1), score(g), "green score"},
                {0, row(0, blue, 2), 0.775, "blue cx"},
                {0, row(1, blue, 2), 0.725, "blue cy"},
                {0, row(6, blue, 2), score(b), "blue score"},
                {0, row(0, right, 0), 0.575 + 0.05 * (z - r), "cx right of red"},
                {0, row(4, right, 0), score((24 * r + 8 * z) / 32), "score right of red"},
                {0, row(1, below, 0), 0.475 + 0.05 * (z - r), "cy below red"},
                {0, row(4, grey, 0), score(z), "grey score"},
            };
            if (layout == Layout::Yolov8Masks) {
                p.push_back({0, row(7, red, 0), 1, "red's coefficient of plane 0"});
                p.push_back({0, row(8, red, 0), 0, "red's coefficient of plane 1"});
                p.push_back({0, row(8, green, 1), 1, "green's coefficient of plane 1"});
                p.push_back({0, row(38, blue, 2), 0, "blue's last coefficient"});
                // Prototype block (15, 20) covers pixels 60-63 × 80-83, inside the red box.
                p.push_back(
                    {1, static_cast<std::size_t>((15 * 40 + 20) * 32 + 0), r, "red plane inside red"});
                p.push_back({1, static_cast<std::size_t>((15 * 40 + 20) * 32 + 1), sigmoid(-16.5),
                             "green plane inside red"});
                p.push_back({1, static_cast<std::size_t>((15 * 40 + 20) * 32 + 5), 0, "an unused plane"});
                p.push_back({1, static_cast<std::size_t>((30 * 40 + 5) * 32 + 2), z, "blue plane on grey"});
                // The class planes beside them, as the segmentation model's map.
                p.push_back({2, static_cast<std::size_t>((15 * 40 + 20) * 3 + 0), r, "map: red inside red"});
                p.push_back({2, static_cast<std::size_t>((15 * 40 + 20) * 3 + 1), sigmoid(-16.5),
                             "map: green inside red"});
                p.push_back({2, static_cast<std::size_t>((30 * 40 + 5) * 3 + 2), z, "map: blue on grey"});
            }
            return p;
        }
        case Layout::BoxScore: {
            const auto box = [](int c, int cls, int corner) {
                return static_cast<std::size_t>((c * 3 + cls) * 4 + corner);
            };
            const auto sc = [](int c, int cls, int slot) {
                return static_cast<std::size_t>((c * 3 + cls) * 3 + slot);
            };
            return {
                {0, box(red, 0, 0), 0.425, "red xmin"},
                {0, box(red, 0, 1), 0.3, "red ymin"},
                {0, box(red, 0, 2), 0.625, "red xmax"},
                {0, box(red, 0, 3), 0.55, "red ymax"},
                {1, sc(red, 0, 0), score(r), "red score"},
                {1, sc(red, 0, 1), 0, "red's green slot"},
                {0, box(green, 1, 0), 0.075, "green xmin"},
                {0, box(green, 1, 3), 0.3, "green ymax"},
                {1, sc(green, 1, 1), score(g), "green score"},
                {0, box(right, 0, 0), 0.475 + 0.05 * (z - r), "xmin right of red"},
                {1, sc(grey, 2, 2), score(z), "grey score"},
            };
        }
        case Layout::Segmentation:
            // Block (15, 20) covers pixels 60-63 × 80-83, inside the red box; (30, 5) is grey.
            return {
                {0, static_cast<std::size_t>((15 * 40 + 20) * 3 + 0), r, "red inside red"},
                {0, static_cast<std::size_t>((15 * 40 + 20) * 3 + 1), sigmoid(-16.5), "green inside red"},
                {0, static_cast<std::size_t>((30 * 40 + 5) * 3 + 2), z, "blue on grey"},
            };
        case Layout::FourTensor:
            return {
                {0, 0, 0.3, "red ymin"},    {0, 1, 0.425, "red xmin"},   {0, 2, 0.55, "red ymax"},
                {0, 3, 0.625, "red xmax"},  {0, 4, 0.05, "green ymin"},  {0, 5, 0.075, "green xmin"},
                {0, 6, 0.3, "green ymax"},  {0, 7, 0.275, "green xmax"}, {0, 8, 0.6, "blue ymin"},
                {0, 9, 0.675, "blue xmin"}, {0, 10, 0.85, "blue ymax"},  {0, 11, 0.875, "blue xmax"},
                {1, 0, 0, "class 0"},       {1, 1, 1, "class 1"},        {1, 2, 2, "class 2"},
                {2, 0, 1, "red score"},     {2, 1, 1, "green score"},    {2, 2, 1, "blue score"},
                {3, 0, 3, "count"},
            };
    }
    return {};
}

// Tolerances: float models agree to the rounding of single-precision window sums (magnified 40
// times in the quarnetic logits; the four-tensor centroid also carries the grey background's
// small weight); quantised ones to a few steps of their coarsest tensor.
double tolerance(Layout layout, Precision precision) {
    if (precision == Precision::Float32)
        return layout == Layout::Quarnetic ? 2e-3 : layout == Layout::FourTensor ? 2e-4 : 1e-4;
    switch (layout) {
        case Layout::Quarnetic:
            return 0.6;  // logits in 1/8 steps, features in 1/128 scaled by 40
        case Layout::FourTensor:
            return 2e-3;
        default:
            return 0.012;  // 1/180 steps of the output, 1/128 steps of the features
    }
}

// The range a quantised output can hold.
std::pair<double, double> representable(const Runner& run, int output) {
    const auto& api = *Runner::api(TAVROLUNE_TFLITE_LIBRARY);
    const auto t = run.output(output);
    const TfLiteQuantizationParams q = api.TfLiteTensorQuantizationParams(t.tensor);
    switch (api.TfLiteTensorType(t.tensor)) {
        case kTfLiteInt8:
            return {q.scale * (-128.0 - q.zero_point), q.scale * (127.0 - q.zero_point)};
        case kTfLiteUInt8:
            return {q.scale * (0.0 - q.zero_point), q.scale * (255.0 - q.zero_point)};
        default:
            return {-1e30, 1e30};
    }
}

class SceneModels : public ::testing::TestWithParam<std::pair<Layout, Precision>> {};

TEST_P(SceneModels, OutputsMatchTheHandWorkedValues) {
    const SceneModel m = tavrolune_tools::scene_model(GetParam().first, GetParam().second, kSize);
    SCOPED_TRACE(m.file_name);
    const Runner run(Runner::api(TAVROLUNE_TFLITE_LIBRARY), m.model);
    ASSERT_TRUE(run.created());
    ASSERT_EQ(run.allocate_status(), kTfLiteOk);
    run.set_input(0, scene_input());
    ASSERT_EQ(run.invoke(), kTfLiteOk);
    const double tol = tolerance(m.layout, m.precision);
    for (const Probe& p : probes(m.layout)) {
        const std::vector<float> values = run.output_values(p.output);
        ASSERT_LT(p.index, values.size()) << p.what;
        const auto [lo, hi] = representable(run, p.output);
        // A quantised output of a float model (its mask map) is no closer than its own step.
        const double step = Runner::api(TAVROLUNE_TFLITE_LIBRARY)
                                ->TfLiteTensorQuantizationParams(run.output(p.output).tensor)
                                .scale;
        EXPECT_NEAR(values[p.index], std::clamp(p.expected, lo, hi), std::max(tol, step)) << p.what;
    }
}

std::string name_of(const ::testing::TestParamInfo<std::pair<Layout, Precision>>& info) {
    std::string name = tavrolune_tools::scene_model_name(info.param.first, info.param.second);
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, SceneModels,
                         ::testing::Values(std::pair{Layout::FourTensor, Precision::Float32},
                                           std::pair{Layout::FourTensor, Precision::Quantized},
                                           std::pair{Layout::BoxScore, Precision::Float32},
                                           std::pair{Layout::BoxScore, Precision::Quantized},
                                           std::pair{Layout::Quarnetic, Precision::Float32},
                                           std::pair{Layout::Quarnetic, Precision::Quantized},
                                           std::pair{Layout::Yolov8, Precision::Float32},
                                           std::pair{Layout::Yolov8, Precision::Quantized},
                                           std::pair{Layout::Yolov8Masks, Precision::Float32},
                                           std::pair{Layout::Yolov8Masks, Precision::Quantized},
                                           std::pair{Layout::Segmentation, Precision::Quantized}),
                         name_of);

// A class out of view has a four-tensor score of exactly 0, which suppression drops.
TEST(SceneModels, FourTensorScoreOfAnAbsentClassIsZero) {
    for (const Precision precision : {Precision::Float32, Precision::Quantized}) {
        const SceneModel m = tavrolune_tools::scene_model(Layout::FourTensor, precision, kSize);
        SCOPED_TRACE(m.file_name);
        std::vector<float> pixels = scene_input();
        for (int y = 96; y < 136; ++y)
            for (int x = 108; x < 140; ++x)
                for (int c = 0; c < 3; ++c) pixels[static_cast<std::size_t>((y * kSize + x) * 3 + c)] = 128;
        const Runner run(Runner::api(TAVROLUNE_TFLITE_LIBRARY), m.model);
        ASSERT_EQ(run.allocate_status(), kTfLiteOk);
        run.set_input(0, pixels);
        ASSERT_EQ(run.invoke(), kTfLiteOk);
        EXPECT_THAT(run.output_values(2), ::testing::ElementsAre(1.0f, 1.0f, 0.0f));
    }
}

}  // namespace
}  // namespace tflite_runtime_test
