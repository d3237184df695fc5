// The host interpreter's kernels, each on a graph small enough to work out by hand, in float and
// in the quantised forms the generated models use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/tflite/tests/runner.hpp"
#include "tools/modelgen/graph_builder.hpp"

namespace host_tflite_test {
namespace {

using tavrolune_tools::Activation;
using tavrolune_tools::ElementType;
using tavrolune_tools::GraphBuilder;
using tavrolune_tools::Padding;
using tavrolune_tools::Quant;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;

constexpr ElementType F = ElementType::Float32;
constexpr ElementType U8 = ElementType::UInt8;
constexpr ElementType I8 = ElementType::Int8;

std::shared_ptr<const tflitec_sys::TfLiteApi> host() { return Runner::api(TAVROLUNE_HOST_TFLITE); }

struct Built {
    std::vector<std::uint8_t> model;
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> expected;  // per output, real values
    float tolerance = 1e-5f;
};

// One input, one output, built by `body(g, input, output)`.
Built single(ElementType in_type, std::vector<std::int32_t> in_shape, std::optional<Quant> in_q,
             ElementType out_type, std::vector<std::int32_t> out_shape, std::optional<Quant> out_q,
             const std::function<void(GraphBuilder&, int, int)>& body, std::vector<float> input,
             std::vector<float> expected, float tolerance = 1e-5f) {
    GraphBuilder g;
    const int in = g.tensor("in", in_type, std::move(in_shape), in_q);
    const int out = g.tensor("out", out_type, std::move(out_shape), out_q);
    body(g, in, out);
    g.set_inputs({in});
    g.set_outputs({out});
    return Built{g.finish(std::nullopt, {}), {std::move(input)}, {std::move(expected)}, tolerance};
}

struct KernelCase {
    const char* name;
    std::function<Built()> build;
};

const KernelCase kKernelCases[] = {
    {"conv 2x2 valid with bias",
     [] {
         return single(F, {1, 3, 3, 1}, {}, F, {1, 2, 2, 1}, {},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> w{1, 0, 0, 1}, b{0.5f};
                           const auto filter = g.weights("w", F, {1, 2, 2, 1}, w, 0);
                           g.conv2d(in, filter.index, g.bias("b", F, b, 1, filter), out,
                                    {.padding = Padding::Valid});
                       },
                       {1, 2, 3, 4, 5, 6, 7, 8, 9}, {6.5f, 8.5f, 12.5f, 14.5f});
     }},
    {"conv same padding puts the odd pad after, relu6 clamps",
     [] {
         return single(F, {1, 4, 4, 1}, {}, F, {1, 2, 2, 1}, {},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> w(9, 1.0f), b{0};
                           const auto filter = g.weights("w", F, {1, 3, 3, 1}, w, 0);
                           g.conv2d(in, filter.index, g.bias("b", F, b, 1, filter), out,
                                    {.stride = 2, .activation = Activation::Relu6});
                       },
                       std::vector<float>(16, 1.0f), {6, 6, 6, 4});
     }},
    {"int8 conv, per-channel weights, int32 bias",
     [] {
         return single(I8, {1, 1, 1, 2}, Quant{0.5f, 1}, I8, {1, 1, 1, 2}, Quant{0.25f, 0},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> w{1, 1, 0.5f, -0.25f}, b{0, 0.25f};
                           const auto filter = g.weights("w", I8, {2, 1, 1, 2}, w, 0);
                           g.conv2d(in, filter.index, g.bias("b", I8, b, 0.5f, filter), out, {});
                       },
                       {1.0f, -2.0f}, {-1.0f, 1.25f});
     }},
    {"uint8 conv, per-tensor weights around 128",
     [] {
         return single(U8, {1, 1, 2, 1}, Quant{1.0f, 0}, U8, {1, 1, 2, 1}, Quant{0.5f, 10},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> w{-0.5f}, b{4};
                           const auto filter = g.weights("w", U8, {1, 1, 1, 1}, w, 0);
                           g.conv2d(in, filter.index, g.bias("b", U8, b, 1.0f, filter), out, {});
                       },
                       {2, 200}, {3.0f, -5.0f});  // 4 - 1 and 4 - 100 clamped to the lowest 0.5 × (0 - 10)
     }},
    {"depthwise with multiplier 2",
     [] {
         return single(F, {1, 1, 2, 2}, {}, F, {1, 1, 1, 4}, {},
                       [](GraphBuilder& g, int in, int out) {
                           // taps [1, 1, 2, 4]: (kx, channel×2+m)
                           const std::vector<float> w{1, 2, 3, 4, 5, 6, 7, 8}, b{0, 0, 0, 1};
                           const auto filter = g.weights("w", F, {1, 1, 2, 4}, w, 3);
                           g.depthwise_conv2d(in, filter.index, g.bias("b", F, b, 1, filter), out,
                                              {.padding = Padding::Valid, .depth_multiplier = 2});
                       },
                       // pixels (x=0: c0 1, c1 2), (x=1: c0 3, c1 4)
                       {1, 2, 3, 4}, {1 * 1 + 3 * 5, 1 * 2 + 3 * 6, 2 * 3 + 4 * 7, 2 * 4 + 4 * 8 + 1});
     }},
    {"average pool, same padding counts only the pixels inside",
     [] {
         return single(F, {1, 2, 2, 1}, {}, F, {1, 2, 2, 1}, {},
                       [](GraphBuilder& g, int in, int out) {
                           g.average_pool(in, out, {.filter_w = 2, .filter_h = 2});
                       },
                       {1, 2, 3, 4}, {2.5f, 3, 3.5f, 4});
     }},
    {"uint8 average rounds half up",
     [] {
         return single(U8, {1, 1, 2, 1}, Quant{1, 0}, U8, {1, 1, 1, 1}, Quant{1, 0},
                       [](GraphBuilder& g, int in, int out) {
                           g.average_pool(
                               in, out,
                               {.filter_w = 2, .filter_h = 1, .stride = 2, .padding = Padding::Valid});
                       },
                       {1, 2}, {2});
     }},
    {"int8 average rounds half away from zero",
     [] {
         return single(I8, {1, 1, 2, 1}, Quant{1, 0}, I8, {1, 1, 1, 1}, Quant{1, 0},
                       [](GraphBuilder& g, int in, int out) {
                           g.average_pool(
                               in, out,
                               {.filter_w = 2, .filter_h = 1, .stride = 2, .padding = Padding::Valid});
                       },
                       {-1, -2}, {-2});
     }},
    {"max pool over the whole input",
     [] {
         return single(F, {1, 2, 2, 2}, {}, F, {1, 1, 1, 2}, {},
                       [](GraphBuilder& g, int in, int out) {
                           g.max_pool(in, out, {.filter_w = 2, .filter_h = 2, .padding = Padding::Valid});
                       },
                       {1, -5, 7, -2, 3, -8, 0, -9}, {7, -2});
     }},
    {"add broadcasts a scalar, relu clamps",
     [] {
         return single(F, {1, 2, 2}, {}, F, {1, 2, 2}, {},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> c{-2};
                           g.add(in, g.constant("c", F, {1}, c), out, Activation::Relu);
                       },
                       {1, 2, 3, 4}, {0, 0, 1, 2});
     }},
    {"mul broadcasts along the last axis",
     [] {
         return single(F, {2, 3}, {}, F, {2, 3}, {},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> c{1, 10, 100};
                           g.mul(in, g.constant("c", F, {3}, c), out);
                       },
                       {1, 2, 3, 4, 5, 6}, {1, 20, 300, 4, 50, 600});
     }},
    {"div broadcasts a column",
     [] {
         return single(F, {2, 2}, {}, F, {2, 2}, {},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> c{2, 4};
                           g.div(in, g.constant("c", F, {2, 1}, c), out);
                       },
                       {2, 4, 8, 12}, {1, 2, 2, 3});
     }},
    {"uint8 add of two scales",
     [] {
         return single(U8, {1, 2}, Quant{0.5f, 100}, U8, {1, 2}, Quant{0.25f, 0},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> c{1.5f, 3.0f};
                           g.add(in, g.constant("c", U8, {1, 2}, c, Quant{1.5f, 0}), out);
                       },
                       {-10, 5}, {0, 8});  // -10 + 1.5 clamps to 0; 5 + 3
     }},
    {"logistic float",
     [] {
         return single(F, {3}, {}, F, {3}, {}, [](GraphBuilder& g, int in, int out) { g.logistic(in, out); },
                       {0, 2, -2}, {0.5f, 1 / (1 + std::exp(-2.0f)), 1 / (1 + std::exp(2.0f))});
     }},
    {"int8 logistic writes 1/256 steps from -128",
     [] {
         return single(I8, {2}, Quant{1.0f / 16, 0}, I8, {2}, Quant{1.0f / 256, -128},
                       [](GraphBuilder& g, int in, int out) { g.logistic(in, out); },
                       // σ(1) × 256 = 187.15 → 187 steps; σ(-8) × 256 = 0.086 → 0 steps
                       {1, -8}, {187.0f / 256, 0});
     }},
    {"concatenation requantises into the output's scale",
     [] {
         GraphBuilder g;
         const int a = g.tensor("a", U8, {1, 2}, Quant{1, 0});
         const std::vector<float> cv{0.5f, 1.0f};
         const int c = g.constant("c", U8, {1, 2}, cv, Quant{0.5f, 0});
         const int out = g.tensor("out", U8, {1, 4}, Quant{0.25f, 0});
         g.concatenation({a, c}, out, -1);
         g.set_inputs({a});
         g.set_outputs({out});
         return Built{g.finish(std::nullopt, {}), {{3, 7}}, {{3, 7, 0.5f, 1.0f}}};
     }},
    // In the output's steps the constant's first value lies at exactly -0.5: rounded half away
    // from zero before the output's zero point (10) is added it becomes -1, where rounding after
    // the zero point would give 9.5 → 10, that is 0.
    {"uint8 concatenation rounds before it adds the output's zero point",
     [] {
         GraphBuilder g;
         const int a = g.tensor("a", U8, {1, 1}, Quant{1, 10});
         const std::vector<float> cv{-0.5f, 0.5f};
         const int c = g.constant("c", U8, {1, 2}, cv, Quant{0.5f, 1});
         const int out = g.tensor("out", U8, {1, 3}, Quant{1, 10});
         g.concatenation({a, c}, out, -1);
         g.set_inputs({a});
         g.set_outputs({out});
         return Built{g.finish(std::nullopt, {}), {{2}}, {{2, -1, 1}}};
     }},
    // RELU6 in the output's steps: 6 / 0.7 = 8.57 rounds to 9 steps above the zero point, so the
    // clamp lets 6.3 through.
    {"uint8 relu6 clamps at the rounded steps of 6",
     [] {
         return single(U8, {1, 2}, Quant{0.5f, 0}, U8, {1, 2}, Quant{0.7f, 3},
                       [](GraphBuilder& g, int in, int out) {
                           const std::vector<float> c{0.0f, 0.0f};
                           g.add(in, g.constant("c", U8, {1, 2}, c, Quant{0.5f, 0}), out, Activation::Relu6);
                       },
                       {100, 2.5f}, {6.3f, 2.8f});  // 2.5 / 0.7 = 3.57 → 4 steps
     }},
    {"reshape then transpose",
     [] {
         GraphBuilder g;
         const int in = g.tensor("in", F, {6});
         const int mid = g.tensor("mid", F, {1, 2, 3});
         const int out = g.tensor("out", F, {1, 3, 2});
         g.reshape(in, mid);
         g.transpose(mid, out, {0, 2, 1});
         g.set_inputs({in});
         g.set_outputs({out});
         return Built{g.finish(std::nullopt, {}), {{1, 2, 3, 4, 5, 6}}, {{1, 4, 2, 5, 3, 6}}};
     }},
    {"dequantize",
     [] {
         return single(I8, {3}, Quant{0.5f, -3}, F, {3}, {},
                       [](GraphBuilder& g, int in, int out) { g.dequantize(in, out); }, {5.0f, -62.5f, 0},
                       {5.0f, -62.5f, 0});
     }},
};

TEST(HostInterpreter, KernelsMatchHandWorkedValues) {
    ASSERT_NE(host(), nullptr);
    for (const KernelCase& c : kKernelCases) {
        SCOPED_TRACE(c.name);
        const Built b = c.build();
        const Runner run(host(), b.model);
        ASSERT_TRUE(run.created());
        ASSERT_EQ(run.allocate_status(), kTfLiteOk);
        for (std::size_t i = 0; i < b.inputs.size(); ++i) run.set_input(static_cast<int>(i), b.inputs[i]);
        ASSERT_EQ(run.invoke(), kTfLiteOk);
        for (std::size_t i = 0; i < b.expected.size(); ++i)
            EXPECT_THAT(run.output_values(static_cast<int>(i)),
                        Pointwise(::testing::FloatNear(b.tolerance), b.expected[i]));
    }
}

TEST(HostInterpreter, UnsupportedOperatorFailsTheAllocationWithUnresolvedOps) {
    GraphBuilder g;
    const int in = g.tensor("in", F, {1, 4});
    const int out = g.tensor("out", F, {1, 4});
    g.softmax(in, out);
    g.set_inputs({in});
    g.set_outputs({out});
    const Runner run(host(), g.finish(std::nullopt, {}));
    ASSERT_TRUE(run.created());
    EXPECT_EQ(run.allocate_status(), kTfLiteUnresolvedOps);
    EXPECT_EQ(run.invoke(), kTfLiteError);  // nothing runs before the tensors are allocated
}

TEST(HostInterpreter, ShapesThatDoNotFitFailTheAllocation) {
    struct Case {
        const char* name;
        std::function<void(GraphBuilder&, int)> body;
    };
    const Case cases[] = {
        {"declared output shape differs from the computed one",
         [](GraphBuilder& g, int in) {
             g.max_pool(in, g.tensor("out", F, {1, 3, 3, 1}), {.filter_w = 2, .filter_h = 2, .stride = 2});
         }},
        {"add of shapes that do not broadcast",
         [](GraphBuilder& g, int in) {
             const std::vector<float> c{1, 2, 3};
             g.add(in, g.constant("c", F, {1, 1, 3, 1}, c), g.tensor("out", F, {1, 4, 4, 1}));
         }},
        {"quantised logistic with another output scale",
         [](GraphBuilder& g, int) {
             const int q = g.tensor("q", U8, {4}, Quant{1, 0});
             g.logistic(q, g.tensor("out", U8, {4}, Quant{1.0f / 128, 0}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphBuilder g;
        const int in = g.tensor("in", F, {1, 4, 4, 1});
        c.body(g, in);
        g.set_inputs({in});
        g.set_outputs({in});
        const Runner run(host(), g.finish(std::nullopt, {}));
        ASSERT_TRUE(run.created());
        EXPECT_EQ(run.allocate_status(), kTfLiteError);
    }
}

// 65536⁴ elements wrap a 64-bit count to 0: such a tensor is refused, not allocated as empty.
TEST(HostInterpreter, TensorsTooLargeToCountAreRefused) {
    GraphBuilder g;
    const int in = g.tensor("in", F, {65536, 65536, 65536, 65536});
    const int out = g.tensor("out", F, {65536, 65536, 65536, 65536});
    g.reshape(in, out);
    g.set_inputs({in});
    g.set_outputs({out});
    const Runner run(host(), g.finish(std::nullopt, {}));
    ASSERT_TRUE(run.created());
    EXPECT_EQ(run.allocate_status(), kTfLiteError);
}

TEST(HostInterpreter, BytesThatAreNotAModelGiveNoModel) {
    GraphBuilder g;
    const int in = g.tensor("in", F, {2});
    g.set_inputs({in});
    g.set_outputs({in});
    std::vector<std::uint8_t> good = g.finish(std::nullopt, {});
    const auto& api = *host();
    TfLiteModel* model = api.TfLiteModelCreate(good.data(), good.size());
    EXPECT_NE(model, nullptr);
    api.TfLiteModelDelete(model);
    std::vector<std::uint8_t> truncated(good.begin(),
                                        good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    EXPECT_EQ(api.TfLiteModelCreate(truncated.data(), truncated.size()), nullptr);
    const std::string text = "not a flatbuffer at all";
    EXPECT_EQ(api.TfLiteModelCreate(text.data(), text.size()), nullptr);
    EXPECT_EQ(api.TfLiteModelCreate(nullptr, 0), nullptr);
}

}  // namespace
}  // namespace host_tflite_test
