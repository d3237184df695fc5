// The generated model packages under TensorFlow Lite's two runtimes here, on the same inputs: its
// C library, which the detection service runs (2.9, from its npm package in host/tflite), and
// LiteRT.js, "the runtime" below (a later version's WebAssembly build from npm, installed into
// testing/npm by scripts/install-deps). The runtime prepares every package, both compute the same
// outputs, the default package finds the same boxes on both, and of the forms the runtime refuses
// the library refuses those its kernels cannot prepare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/moxtrellian/synthetic_scene.hpp"
#include "tavrolune-model/src/decode.hpp"
#include "tavrolune-model/src/tensors.hpp"
#include "tavrolune-model/src/tflite_model.hpp"
#include "tavrolune-model/tests/preparation_cases.hpp"
#include "testing/src/checkers.hpp"
#include "testing/src/program.hpp"
#include "testing/src/testing.hpp"
#include "tflitec-sys/schema/tflite_model_generated.h"
#include "tflitec-sys/src/lib.hpp"
#include "tools/modelgen/scene_models.hpp"

namespace tavrolune_model::tflite_model {
namespace {

const std::filesystem::path kNpm = TAVROLUNE_NPM_DIR;
constexpr std::uint32_t kSize = 160;  // the packages' input size, at which the scene's boxes fit the weights

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- inputs: pixel values 0 to 255, as every package takes them ----

struct Pixels {
    std::string what;
    std::vector<float> values;  // kSize × kSize RGB
};

// Frame n of the synthetic camera drawn at the packages' own size, YUYV turned into RGB by the
// BT.601 limited-range rule.
Pixels scene_frame(std::uint64_t n) {
    std::vector<std::uint8_t> yuyv(std::size_t{kSize} * kSize * 2);
    moxtrellian_host::render_scene_yuyv(n, kSize, kSize, false, false, yuyv);
    Pixels p{"scene frame " + std::to_string(n), {}};
    for (std::size_t i = 0; i < std::size_t{kSize} * kSize; ++i) {
        const std::size_t pair = i / 2 * 4;
        const double y = 1.164 * (yuyv[pair + (i % 2) * 2] - 16);
        const double u = yuyv[pair + 1] - 128, v = yuyv[pair + 3] - 128;
        for (const double c : {y + 1.596 * v, y - 0.392 * u - 0.813 * v, y + 2.017 * u})
            p.values.push_back(static_cast<float>(std::clamp(std::round(c), 0.0, 255.0)));
    }
    return p;
}

std::vector<Pixels> inputs() {
    std::vector<Pixels> all{scene_frame(0), scene_frame(90)};
    std::mt19937 random(24);
    Pixels noise{"random pixels", {}};
    for (std::size_t i = 0; i < std::size_t{kSize} * kSize * 3; ++i)
        noise.values.push_back(static_cast<float>(random() % 256));
    all.push_back(std::move(noise));
    all.push_back({"all pixels 0 (the lowest value of the type)",
                   std::vector<float>(std::size_t{kSize} * kSize * 3, 0)});
    all.push_back({"all pixels 255 (the highest)", std::vector<float>(std::size_t{kSize} * kSize * 3, 255)});
    return all;
}

// The input tensor's bytes: float pixels, uint8 pixels, or int8 pixels − 128 (scale 1, zero
// point −128).
Bytes input_bytes(tavrolune_tools::ElementType type, const std::vector<float>& pixels) {
    Bytes bytes;
    for (const float p : pixels) {
        switch (type) {
            case tavrolune_tools::ElementType::Float32: {
                std::uint8_t raw[4];
                std::memcpy(raw, &p, 4);
                bytes.insert(bytes.end(), raw, raw + 4);
                break;
            }
            case tavrolune_tools::ElementType::UInt8:
                bytes.push_back(static_cast<std::uint8_t>(p));
                break;
            default:
                bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int32_t>(p) - 128));
                break;
        }
    }
    return bytes;
}

// ---- TensorFlow Lite's C library ----

std::shared_ptr<const tflitec_sys::TfLiteApi> tflite_api() {
    static const auto api = [] {
        auto loaded = tflitec_sys::load_tflite_library();  // the search finds it beside the tests
        return loaded ? std::move(loaded).value() : nullptr;
    }();
    return api;
}

// ---- LiteRT.js ----

// A model file and the inputs to run it on (the bytes of its one input tensor, each with what it
// shows).
struct Package {
    std::string name;  // the file name without ".tflite"
    Bytes bytes;
    std::vector<Bytes> inputs;
    std::vector<std::string> shows;
};

// Runs the models on their inputs under LiteRT.js; its results and outputs are left in `dir`.
nlohmann::json run_litert(const std::filesystem::path& dir, const std::vector<Package>& packages) {
    nlohmann::json list = nlohmann::json::array();
    for (const Package& p : packages) {
        write_bytes(dir / (p.name + ".tflite"), p.bytes);
        nlohmann::json files = nlohmann::json::array();
        for (std::size_t k = 0; k < p.inputs.size(); ++k) {
            files.push_back(p.name + "." + std::to_string(k) + ".in");
            write_bytes(dir / files.back().get<std::string>(), p.inputs[k]);
        }
        list.push_back({{"name", p.name}, {"file", p.name + ".tflite"}, {"inputs", files}});
    }
    std::ofstream(dir / "models.json") << list.dump();
    tavrolune_testing::ProgramProcess node(
        "node", {std::string(TAVROLUNE_INTEROP_DIR) + "/run_litert.mjs", kNpm.string(), dir.string()});
    const auto status = node.wait_exit(std::chrono::seconds(240));
    EXPECT_EQ(status, 0) << node.out() << node.err();
    std::ifstream results(dir / "results.json");
    if (!results) return nlohmann::json::array();
    return nlohmann::json::parse(results);
}

// The packages of the scene models, each on the pixel inputs.
std::vector<Package> packages(const std::vector<tavrolune_tools::SceneModel>& models,
                              const std::string& prefix) {
    const std::vector<Pixels> pixels = inputs();
    std::vector<Package> all;
    for (const tavrolune_tools::SceneModel& m : models) {
        auto bytes = tavrolune_tools::scene_package(m);
        EXPECT_TRUE(bytes);
        if (!bytes) continue;
        Package p{prefix + m.file_name.substr(0, m.file_name.find('.')), std::move(bytes).value(), {}, {}};
        for (const Pixels& px : pixels) {
            p.inputs.push_back(input_bytes(m.element_type, px.values));
            p.shows.push_back(px.what);
        }
        all.push_back(std::move(p));
    }
    return all;
}

// ---- model surgery on the object form of a model file ----

namespace ts = tflite_schema;

Bytes pack(const ts::ModelT& m) {
    flatbuffers::FlatBufferBuilder fbb;
    ts::FinishModelBuffer(fbb, ts::Model::Pack(fbb, &m));
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

bool is_constant(const ts::ModelT& m, int tensor) {
    const std::uint32_t buffer = m.subgraphs[0]->tensors[static_cast<std::size_t>(tensor)]->buffer;
    return buffer != 0 && buffer < m.buffers.size() && !m.buffers[buffer]->data.empty();
}

// The model with every tensor an operator writes as a graph output, in operator order.
Bytes exposing_every_result(const Bytes& file, std::vector<int>& results) {
    auto m = ts::UnPackModel(file.data());
    results.clear();
    for (const auto& op : m->subgraphs[0]->operators)
        results.insert(results.end(), op->outputs.begin(), op->outputs.end());
    m->subgraphs[0]->outputs = results;
    return pack(*m);
}

// Operator `index` alone: the tensors it reads that no constant holds become the graph's inputs.
Bytes operator_alone(const Bytes& file, std::size_t index, std::vector<int>& inputs,
                     std::vector<int>& outputs) {
    auto m = ts::UnPackModel(file.data());
    ts::SubGraphT& g = *m->subgraphs[0];
    std::unique_ptr<ts::OperatorT> op = std::move(g.operators[index]);
    inputs.clear();
    for (const int t : op->inputs)
        if (t >= 0 && !is_constant(*m, t)) inputs.push_back(t);
    outputs = op->outputs;
    g.operators.clear();
    g.operators.push_back(std::move(op));
    g.inputs = inputs;
    g.outputs = outputs;
    return pack(*m);
}

std::string operator_name(const ts::ModelT& m, std::size_t index) {
    const ts::OperatorCodeT& code = *m.operator_codes[m.subgraphs[0]->operators[index]->opcode_index];
    const auto builtin =
        std::max<std::int32_t>(code.deprecated_builtin_code, static_cast<std::int32_t>(code.builtin_code));
    return ts::EnumNameBuiltinOperator(static_cast<ts::BuiltinOperator>(builtin));
}

// ---- the exact result of a requantising operator, before its rounding ----

const ts::TensorT& tensor_of(const ts::ModelT& m, int index) {
    return *m.subgraphs[0]->tensors[static_cast<std::size_t>(index)];
}

// Element e of an integer tensor's bytes.
std::int64_t element(const ts::TensorT& t, const Bytes& bytes, std::size_t e) {
    switch (t.type) {
        case ts::TensorType::INT8:
            return static_cast<std::int8_t>(bytes[e]);
        case ts::TensorType::UINT8:
            return bytes[e];
        default: {
            std::int32_t v = 0;
            std::memcpy(&v, &bytes[e * 4], 4);
            return v;
        }
    }
}

double scale_of(const ts::TensorT& t, std::size_t channel = 0) {
    const auto& s = t.quantization->scale;
    return s.size() > 1 ? s[channel] : s[0];
}
std::int64_t zero_of(const ts::TensorT& t, std::size_t channel = 0) {
    const auto& z = t.quantization->zero_point;
    return z.empty() ? 0 : z.size() > 1 ? z[channel] : z[0];
}

// The result of a quantised QUANTIZE, CONV_2D or DEPTHWISE_CONV_2D before its rounding, in
// output steps, worked out in double precision from the integers of its inputs, and how near half
// a step it may lie for the two requantisations to round it apart: TensorFlow Lite's reference
// kernels round the Q31 product to an integer before the shift by 2^-e rounds again (so a result
// within 2^(e-1) of half a step may go either way, e the exponent of the real multiplier), the
// optimised CPU path multiplies in single precision (error about 2^-24 of the result) and rounds
// ties to even.
struct Exact {
    double steps = 0;
    double slack = 0;
};

double rounding_slack(double multiplier, double steps) {
    int exponent = 0;
    std::frexp(multiplier, &exponent);
    return (exponent < 0 ? std::ldexp(1.0, exponent - 1) : 0.0) + 1e-6 * std::max(1.0, std::fabs(steps));
}

std::vector<Exact> exact_steps(const ts::ModelT& m, const ts::OperatorT& op, const std::string& name,
                               const std::vector<Bytes>& values) {
    const ts::TensorT& in = tensor_of(m, op.inputs[0]);
    const ts::TensorT& out = tensor_of(m, op.outputs[0]);
    if (!in.quantization || in.quantization->scale.empty() || out.type == ts::TensorType::FLOAT32) return {};
    std::vector<Exact> steps;
    if (name == "QUANTIZE") {
        const double multiplier = scale_of(in) / scale_of(out);
        for (std::size_t e = 0; e < values[0].size(); ++e) {
            const double v = static_cast<double>(element(in, values[0], e) - zero_of(in)) * multiplier;
            steps.push_back({v + static_cast<double>(zero_of(out)), rounding_slack(multiplier, v)});
        }
        return steps;
    }
    if (name != "CONV_2D" && name != "DEPTHWISE_CONV_2D") return {};
    const bool depthwise = name == "DEPTHWISE_CONV_2D";
    const ts::TensorT& filter = tensor_of(m, op.inputs[1]);
    const Bytes& w = m.buffers[filter.buffer]->data;
    const Bytes* bias = op.inputs.size() > 2 && op.inputs[2] >= 0
                            ? &m.buffers[tensor_of(m, op.inputs[2]).buffer]->data
                            : nullptr;
    int stride = 1;
    bool same = true;
    if (const auto* c = op.builtin_options.AsConv2DOptions()) {
        stride = c->stride_h;
        same = c->padding == ts::Padding::SAME;
    } else if (const auto* d = op.builtin_options.AsDepthwiseConv2DOptions()) {
        stride = d->stride_h;
        same = d->padding == ts::Padding::SAME;
    }
    const int in_h = in.shape[1], in_w = in.shape[2], in_c = in.shape[3];
    const int k_h = filter.shape[1], k_w = filter.shape[2];
    const int out_h = out.shape[1], out_w = out.shape[2], out_c = out.shape[3];
    const int pad_top = same ? std::max((out_h - 1) * stride + k_h - in_h, 0) / 2 : 0;
    const int pad_left = same ? std::max((out_w - 1) * stride + k_w - in_w, 0) / 2 : 0;
    const ts::TensorT int32_tensor{};
    for (int oy = 0; oy < out_h; ++oy)
        for (int ox = 0; ox < out_w; ++ox)
            for (int oc = 0; oc < out_c; ++oc) {
                std::int64_t acc = 0;
                for (int ky = 0; ky < k_h; ++ky)
                    for (int kx = 0; kx < k_w; ++kx) {
                        const int iy = oy * stride - pad_top + ky, ix = ox * stride - pad_left + kx;
                        if (iy < 0 || iy >= in_h || ix < 0 || ix >= in_w) continue;
                        for (int ic = depthwise ? oc * in_c / out_c : 0;
                             ic < (depthwise ? oc * in_c / out_c + 1 : in_c); ++ic) {
                            const std::size_t at =
                                (static_cast<std::size_t>(iy) * static_cast<std::size_t>(in_w) +
                                 static_cast<std::size_t>(ix)) *
                                    static_cast<std::size_t>(in_c) +
                                static_cast<std::size_t>(ic);
                            const auto tap = static_cast<std::size_t>(
                                depthwise ? (ky * k_w + kx) * out_c + oc
                                          : ((oc * k_h + ky) * k_w + kx) * in_c + ic);
                            const std::int64_t wz =
                                filter.type == ts::TensorType::UINT8 ? zero_of(filter) : 0;
                            acc +=
                                (element(in, values[0], at) - zero_of(in)) * (element(filter, w, tap) - wz);
                        }
                    }
                if (bias != nullptr) acc += element(int32_tensor, *bias, static_cast<std::size_t>(oc));
                const double multiplier =
                    scale_of(in) * scale_of(filter, static_cast<std::size_t>(oc)) / scale_of(out);
                const double v = static_cast<double>(acc) * multiplier;
                steps.push_back({v + static_cast<double>(zero_of(out)), rounding_slack(multiplier, v)});
            }
    return steps;
}

// One model on the C library, through its C API.
class LibraryRun {
public:
    explicit LibraryRun(Bytes bytes) {
        auto model = tflitec_sys::ModelHandle::create(tflite_api(), std::move(bytes));
        if (!model) return;
        auto options = tflitec_sys::InterpreterOptionsHandle::create(tflite_api());
        if (!options) return;
        auto interpreter = tflitec_sys::InterpreterHandle::create(*model, *options);
        if (!interpreter) return;
        interpreter_ = std::make_unique<tflitec_sys::InterpreterHandle>(std::move(interpreter).value());
        status_ = tflite_api()->TfLiteInterpreterAllocateTensors(interpreter_->get());
    }
    TfLiteStatus status() const { return status_; }
    void set_input(int i, const Bytes& bytes) const {
        TfLiteTensor* t = tflite_api()->TfLiteInterpreterGetInputTensor(interpreter_->get(), i);
        ASSERT_EQ(tflite_api()->TfLiteTensorCopyFromBuffer(t, bytes.data(), bytes.size()), kTfLiteOk);
    }
    std::vector<Bytes> invoke() const {
        EXPECT_EQ(tflite_api()->TfLiteInterpreterInvoke(interpreter_->get()), kTfLiteOk);
        std::vector<Bytes> out;
        const auto& api = *tflite_api();
        for (int j = 0; j < api.TfLiteInterpreterGetOutputTensorCount(interpreter_->get()); ++j) {
            const TfLiteTensor* t = api.TfLiteInterpreterGetOutputTensor(interpreter_->get(), j);
            const auto* data = static_cast<const std::uint8_t*>(api.TfLiteTensorData(t));
            out.emplace_back(data, data + api.TfLiteTensorByteSize(t));
        }
        return out;
    }
    TfLiteType output_type(int j) const {
        return tflite_api()->TfLiteTensorType(
            tflite_api()->TfLiteInterpreterGetOutputTensor(interpreter_->get(), j));
    }

private:
    std::unique_ptr<tflitec_sys::InterpreterHandle> interpreter_;
    TfLiteStatus status_ = kTfLiteError;
};

// How one tensor's values from the two runtimes compare: float32 within 1e-5; integers
// identical, save the named difference of the optimised path's requantisation: one step, where
// the exact result (when known) lies at half a step as the two requantisations round it.
struct Comparison {
    std::size_t elements = 0;
    std::size_t rounded_apart = 0;  // one step apart at half a step
    std::size_t differing = 0;      // anything else
    std::string first;              // the first of these
};

Comparison compare(const ts::TensorT& t, const Bytes& mine, const Bytes& theirs,
                   const std::vector<Exact>& exact) {
    Comparison c;
    if (mine.size() != theirs.size()) {
        c.differing = 1;
        c.first = std::to_string(mine.size()) + " bytes against " + std::to_string(theirs.size());
        return c;
    }
    const auto note = [&c](std::size_t e, const std::string& what) {
        if (c.differing++ == 0) c.first = "element " + std::to_string(e) + ": " + what;
    };
    if (t.type == ts::TensorType::FLOAT32) {
        c.elements = mine.size() / 4;
        for (std::size_t e = 0; e < c.elements; ++e) {
            float a = 0, b = 0;
            std::memcpy(&a, &mine[e * 4], 4);
            std::memcpy(&b, &theirs[e * 4], 4);
            if (!(std::fabs(double{a} - double{b}) <= 1e-5))
                note(e, std::to_string(a) + " here, " + std::to_string(b) + " there");
        }
        return c;
    }
    c.elements = mine.size();
    for (std::size_t e = 0; e < c.elements; ++e) {
        const std::int64_t a = element(t, mine, e), b = element(t, theirs, e);
        if (a == b) continue;
        // Named: the runtime's value is the one nearest the exact result (the optimised path
        // rounds once, within single-precision error), and the library's, one step away, is what
        // its kernels' fixed-point double rounding makes of a result that near half a step.
        const bool named = e < exact.size() &&
                           std::fabs(exact[e].steps - std::floor(exact[e].steps) - 0.5) <= exact[e].slack &&
                           std::fabs(static_cast<double>(b) - exact[e].steps) <=
                               0.5 + 1e-6 * std::max(1.0, std::fabs(exact[e].steps));
        if (std::abs(a - b) == 1 && named)
            ++c.rounded_apart;
        else
            note(e, std::to_string(a) + " here, " + std::to_string(b) + " there" +
                        (e < exact.size() ? ", exactly " + std::to_string(exact[e].steps) : ""));
    }
    return c;
}

// ---- kernels on their own, where their arithmetic has corners ----

using tavrolune_tools::Activation;
using tavrolune_tools::ElementType;
using tavrolune_tools::GraphBuilder;
using tavrolune_tools::Padding;
using tavrolune_tools::Quant;

// A graph of one operator on one input, and the inputs it runs on: every byte value cycled
// through and shuffled, then the type's lowest and highest throughout.
Package kernel(const std::string& name, ElementType type, const std::vector<std::int32_t>& shape,
               std::optional<Quant> q, const std::function<int(GraphBuilder&, int)>& body) {
    GraphBuilder g;
    const int in = g.tensor("in", type, shape, q);
    const int out = body(g, in);
    g.set_inputs({in});
    g.set_outputs({out});
    Package p{"kernel-" + name, g.finish(std::nullopt, {}), {}, {}};
    std::size_t count = 1;
    for (const std::int32_t d : shape) count *= static_cast<std::size_t>(d);
    const std::size_t width = type == ElementType::Float32 ? 4 : 1;
    Bytes every(count * width);
    std::mt19937 random(7);
    if (type == ElementType::Float32) {
        std::uniform_real_distribution<float> real(-8, 8);
        for (std::size_t i = 0; i < count; ++i) {
            const float v = real(random);
            std::memcpy(&every[i * 4], &v, 4);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) every[i] = static_cast<std::uint8_t>(i);
        std::shuffle(every.begin(), every.end(), random);
    }
    p.inputs = {every};
    p.shows = {"every value"};
    if (type != ElementType::Float32) {
        p.inputs.push_back(Bytes(count, type == ElementType::Int8 ? 0x80 : 0x00));
        p.inputs.push_back(Bytes(count, type == ElementType::Int8 ? 0x7f : 0xff));
        p.shows.insert(p.shows.end(), {"the lowest value", "the highest value"});
    }
    return p;
}

std::vector<Package> kernels() {
    const ElementType U8 = ElementType::UInt8, I8 = ElementType::Int8, F = ElementType::Float32;
    std::vector<Package> all;
    // uint8 concatenation rescales its inputs in single precision, rounding before the output's
    // zero point is added: with scales 0.3 and 0.2 the single-precision ratio lies just above the
    // exact 1.5, so every half step of the exact result rounds by that side.
    all.push_back(kernel("concatenation-u8", U8, {1, 16, 16, 1}, Quant{0.3f, 3}, [](GraphBuilder& g, int in) {
        std::vector<float> ramp(256);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = (static_cast<float>(i) - 128) * 0.9f;
        const int k = g.constant("c", U8, {1, 16, 16, 1}, ramp, Quant{0.9f, 128});
        const int out = g.tensor("out", U8, {1, 16, 16, 2}, Quant{0.2f, 10});
        g.concatenation({in, k}, out, 3);
        return out;
    }));
    // Requantisation between int8 and uint8 scales, through the Q31 multiplier and its two roundings.
    all.push_back(kernel("quantize-i8-u8", I8, {1, 16, 16, 1}, Quant{0.3f, -7}, [&](GraphBuilder& g, int in) {
        const int out = g.tensor("out", U8, {1, 16, 16, 1}, Quant{0.7f, 120});
        g.quantize(in, out);
        return out;
    }));
    all.push_back(kernel("quantize-f32-i8", F, {1, 16, 16, 1}, std::nullopt, [&](GraphBuilder& g, int in) {
        const int out = g.tensor("out", I8, {1, 16, 16, 1}, Quant{0.05f, 9});
        g.quantize(in, out);
        return out;
    }));
    // The fixed-point sum of two rescaled inputs, clamped by RELU6 in the output's domain.
    all.push_back(
        kernel("add-u8-relu6", U8, {1, 16, 16, 1}, Quant{0.045f, 100}, [&](GraphBuilder& g, int in) {
            std::vector<float> v(256);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 17) * 0.3f - 2;
            const int k = g.constant("c", U8, {1, 16, 16, 1}, v, Quant{0.02f, 128});
            const int out = g.tensor("out", U8, {1, 16, 16, 1}, Quant{0.03f, 20});
            g.add(in, k, out, Activation::Relu6);
            return out;
        }));
    all.push_back(kernel("mul-i8", I8, {1, 16, 16, 1}, Quant{0.1f, 3}, [&](GraphBuilder& g, int in) {
        const std::vector<float> c{-1.7f};
        const int k = g.constant("c", I8, {1}, c, Quant{0.05f, -20});
        const int out = g.tensor("out", I8, {1, 16, 16, 1}, Quant{0.09f, -4});
        g.mul(in, k, out);
        return out;
    }));
    // The logistic's table, worked out in single precision.
    all.push_back(
        kernel("logistic-i8", I8, {1, 16, 16, 1}, Quant{1.0f / 16, 5}, [&](GraphBuilder& g, int in) {
            const int out = g.tensor("out", I8, {1, 16, 16, 1}, Quant{1.0f / 256, -128});
            g.logistic(in, out);
            return out;
        }));
    // Integer averages over windows the padding cuts short, rounded half away from zero.
    all.push_back(
        kernel("average-pool-i8", I8, {1, 16, 16, 1}, Quant{0.25f, 0}, [&](GraphBuilder& g, int in) {
            const int out = g.tensor("out", I8, {1, 8, 8, 1}, Quant{0.25f, 0});
            g.average_pool(in, out,
                           {.filter_w = 3, .filter_h = 3, .stride = 2, .activation = Activation::Relu});
            return out;
        }));
    // A uint8 convolution with a filter zero point that is not 128 and a RELU_N1_TO_1 clamp.
    all.push_back(kernel("conv-u8", U8, {1, 16, 16, 1}, Quant{0.02f, 130}, [&](GraphBuilder& g, int in) {
        const std::vector<float> w{0.5f, -0.25f, 1,     -0.75f, 0.125f, 0.3f,  -1,    0.6f, 0.2f,
                                   0.9f, -0.4f,  0.05f, 0.8f,   -0.6f,  0.33f, -0.1f, 0.7f, 0.45f};
        const auto filter = g.weights("w", U8, {2, 3, 3, 1}, w, 0);
        const int b = g.bias("b", U8, std::vector<float>{0.1f, -0.2f}, 0.02f, filter);
        const int out = g.tensor("out", U8, {1, 8, 8, 2}, Quant{0.01f, 100});
        g.conv2d(in, filter.index, b, out, {.stride = 2, .activation = Activation::ReluN1To1});
        return out;
    }));
    // An int8 depthwise convolution with a depth multiplier and per-channel scales.
    all.push_back(kernel("depthwise-i8", I8, {1, 16, 16, 1}, Quant{0.05f, -3}, [&](GraphBuilder& g, int in) {
        const std::vector<float> w{0.5f, -0.3f, 0.25f, 0.9f,  -1,     0.1f,  0.7f, 0.05f, -0.2f,
                                   0.4f, 0.6f,  -0.8f, 0.15f, -0.45f, 0.35f, 0.2f, 0.3f,  -0.1f};
        const auto filter = g.weights("w", I8, {1, 3, 3, 2}, w, 3);
        const int b = g.bias("b", I8, std::vector<float>{0.3f, -0.1f}, 0.05f, filter);
        const int out = g.tensor("out", I8, {1, 16, 16, 2}, Quant{0.04f, 6});
        g.depthwise_conv2d(in, filter.index, b, out, {.activation = Activation::Relu, .depth_multiplier = 2});
        return out;
    }));
    all.push_back(kernel("dequantize-u8", U8, {1, 16, 16, 1}, Quant{0.37f, 9}, [&](GraphBuilder& g, int in) {
        const int out = g.tensor("out", F, {1, 16, 16, 1});
        g.dequantize(in, out);
        return out;
    }));
    return all;
}

// ---- the edges of what the library prepares ----

// The cases of preparation_cases(), each on one input of zeros: those that stop the runtime, or
// the others. A case's package is named "case-<index in the table>".
std::vector<Package> edge_cases(bool stopping) {
    std::vector<Package> all;
    const auto& table = tflite_runtime_test::preparation_cases();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if ((table[i].runtime == tflite_runtime_test::Runtime::Stops) != stopping) continue;
        Bytes bytes = table[i].model();
        const auto m = ts::UnPackModel(bytes.data());
        const ts::TensorT& in = tensor_of(*m, m->subgraphs[0]->inputs[0]);
        std::size_t size = in.type == ts::TensorType::FLOAT32 ? 4 : 1;
        for (const std::int32_t d : in.shape) size *= static_cast<std::size_t>(d);
        all.push_back({"case-" + std::to_string(i), std::move(bytes), {Bytes(size, 0)}, {"zeros"}});
    }
    return all;
}

// Everything the runtime computed, shared by the tests: LiteRT.js runs once on every package, on
// every package with all its intermediate tensors made outputs, on the kernels on their own, on
// the forms it refuses and on the edge cases of preparation.
struct RuntimeRun {
    tavrolune_testing::TempDir dir;
    std::vector<Package> packages = tflite_model::packages(tavrolune_tools::scene_models(kSize), "");
    std::vector<Package> exposed;
    std::vector<std::vector<int>> results;  // per package, the tensors its exposed form outputs
    std::vector<Package> kernels = tflite_model::kernels();
    std::vector<Package> refused =
        tflite_model::packages(tavrolune_tools::refused_scene_models(kSize), "refused-");
    std::vector<Package> cases = edge_cases(false);
    std::vector<Package> stopping = edge_cases(true);
    std::vector<Package> run;
    nlohmann::json litert;                // per model run: errors, outputs, optimised, thrown
    std::vector<nlohmann::json> stopped;  // the same for each of `stopping`

    RuntimeRun() {
        for (const Package& p : packages) {
            results.emplace_back();
            exposed.push_back(
                {p.name + ".exposed", exposing_every_result(p.bytes, results.back()), p.inputs, p.shows});
        }
        for (const auto* list : {&packages, &exposed, &kernels, &refused, &cases})
            run.insert(run.end(), list->begin(), list->end());
        litert = run_litert(dir.path(), run);
        if (litert.size() != run.size()) litert = nlohmann::json::array();
        // A case that stops the runtime runs in a process of its own, so that it leaves no
        // runtime in an unknown state behind for the others.
        for (std::size_t i = 0; i < stopping.size(); ++i) {
            const std::filesystem::path own = dir / ("stopping-" + std::to_string(i));
            std::filesystem::create_directory(own);
            const nlohmann::json result = run_litert(own, {stopping[i]});
            stopped.push_back(result.size() == 1 ? result[0] : nlohmann::json{});
        }
    }

    Bytes output(const std::string& name, std::size_t k, std::size_t j) const {
        return read_bytes(dir / (name + "." + std::to_string(k) + ".out" + std::to_string(j)));
    }
    const nlohmann::json& result(const std::string& name) const {
        for (std::size_t i = 0; i < run.size(); ++i)
            if (run[i].name == name) return litert.at(i);
        throw std::out_of_range(name);
    }
};

const RuntimeRun& runtime() {
    static const RuntimeRun run;
    return run;
}

class RuntimeInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = tavrolune_testing::npm_package_unavailable("@litertjs/core/wasm"))
            GTEST_SKIP() << *why;
        ASSERT_NE(tflite_api(), nullptr);
        ASSERT_EQ(runtime().litert.size(), runtime().run.size());
    }
};

// What the operator comparisons met, per operator: runs, elements and elements one step apart
// at half a step.
struct Tally {
    struct Counts {
        std::size_t runs = 0, elements = 0, rounded_apart = 0;
    };
    std::map<std::string, Counts> by_operator;

    void print(const char* what) const {
        Counts all;
        for (const auto& [name, c] : by_operator) {
            all.runs += c.runs;
            all.elements += c.elements;
            all.rounded_apart += c.rounded_apart;
        }
        std::printf("%s: %zu operator runs, %zu elements compared, %zu rounded apart at half a step\n", what,
                    all.runs, all.elements, all.rounded_apart);
        for (const auto& [name, c] : by_operator)
            std::printf("  %s: %zu runs, %zu of %zu elements rounded apart\n", name.c_str(), c.runs,
                        c.rounded_apart, c.elements);
    }
};

// Every operator of a model, run alone by the library on the values the runtime's own
// tensors held, against what the runtime computed: `value_of` gives those values.
void compare_operators(const Package& p, const std::function<Bytes(int)>& value_of, Tally& tally) {
    const auto graph = ts::UnPackModel(p.bytes.data());
    const ts::SubGraphT& g = *graph->subgraphs[0];
    for (std::size_t i = 0; i < g.operators.size(); ++i) {
        const std::string name = operator_name(*graph, i);
        SCOPED_TRACE("operator " + std::to_string(i) + " " + name);
        std::vector<int> ins, outs;
        const LibraryRun library(operator_alone(p.bytes, i, ins, outs));
        ASSERT_EQ(library.status(), kTfLiteOk);
        std::vector<Bytes> in_values;
        for (std::size_t t = 0; t < ins.size(); ++t) {
            in_values.push_back(value_of(ins[t]));
            library.set_input(static_cast<int>(t), in_values.back());
        }
        const std::vector<Bytes> mine = library.invoke();
        const std::vector<Exact> exact = exact_steps(*graph, *g.operators[i], name, in_values);
        Tally::Counts& counts = tally.by_operator[name];
        for (std::size_t j = 0; j < outs.size(); ++j) {
            const ts::TensorT& t = tensor_of(*graph, outs[j]);
            const Comparison c = compare(t, mine[j], value_of(outs[j]), exact);
            EXPECT_EQ(c.differing, 0u) << t.name << ", " << c.first;
            counts.elements += c.elements;
            counts.rounded_apart += c.rounded_apart;
        }
        ++counts.runs;
    }
}

// The runtime prepares every package (it would say so only in its log) and computes, operator by
// operator from the same inputs, what the library computes.
TEST_F(RuntimeInterop, EveryOperatorOfEveryPackageComputesAsUnderTheRuntime) {
    const RuntimeRun& run = runtime();
    ASSERT_EQ(run.packages.size(), 11u);
    Tally tally;
    for (std::size_t m = 0; m < run.packages.size(); ++m) {
        const Package& p = run.packages[m];
        SCOPED_TRACE(p.name);
        for (const std::string& name : {p.name, run.exposed[m].name}) {
            EXPECT_TRUE(run.result(name)["errors"].empty()) << run.result(name)["errors"].dump(1);
            ASSERT_TRUE(run.result(name)["thrown"].is_null()) << run.result(name)["thrown"];
        }
        const auto graph = ts::UnPackModel(p.bytes.data());
        const ts::SubGraphT& g = *graph->subgraphs[0];
        for (std::size_t k = 0; k < p.inputs.size(); ++k) {
            SCOPED_TRACE(p.shows[k]);
            // What the runtime's tensor held: the input, or an output of the exposed form.
            const auto value_of = [&](int tensor) {
                if (tensor == g.inputs[0]) return p.inputs[k];
                const auto at = std::find(run.results[m].begin(), run.results[m].end(), tensor);
                return run.output(run.exposed[m].name, k,
                                  static_cast<std::size_t>(at - run.results[m].begin()));
            };
            // Exposing the intermediate tensors changes nothing the runtime computes.
            for (std::size_t j = 0; j < g.outputs.size(); ++j)
                EXPECT_EQ(run.output(p.name, k, j), value_of(g.outputs[j])) << "output " << j;
            compare_operators(p, value_of, tally);
        }
    }
    tally.print("packages");
}

// The kernels on their own, on inputs that reach every value of their type: identical, save the
// named half steps of the requantising ones.
TEST_F(RuntimeInterop, KernelsOnTheirOwnComputeAsUnderTheRuntime) {
    const RuntimeRun& run = runtime();
    Tally tally;
    for (const Package& p : run.kernels) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(run.result(p.name)["errors"].empty()) << run.result(p.name)["errors"].dump(1);
        ASSERT_TRUE(run.result(p.name)["thrown"].is_null()) << run.result(p.name)["thrown"];
        const auto graph = ts::UnPackModel(p.bytes.data());
        const ts::SubGraphT& g = *graph->subgraphs[0];
        for (std::size_t k = 0; k < p.inputs.size(); ++k) {
            SCOPED_TRACE(p.shows[k]);
            compare_operators(
                p, [&](int tensor) { return tensor == g.inputs[0] ? p.inputs[k] : run.output(p.name, k, 0); },
                tally);
        }
    }
    tally.print("kernels on their own");
}

// Whole packages: the float ones agree end to end within 1e-5; a quantised one agrees exactly
// wherever no operator rounded a half step apart on the way (where one did, the step travels on
// through the layers after it, which the operator comparison above accounts for).
TEST_F(RuntimeInterop, WholePackagesAgreeWhereNoHalfStepRoundedApart) {
    const RuntimeRun& run = runtime();
    std::size_t quantised_exact = 0;
    for (std::size_t m = 0; m < run.packages.size(); ++m) {
        const Package& p = run.packages[m];
        SCOPED_TRACE(p.name);
        const auto graph = ts::UnPackModel(p.bytes.data());
        const ts::SubGraphT& g = *graph->subgraphs[0];
        std::vector<int> every;
        const LibraryRun whole(p.bytes), exposed(exposing_every_result(p.bytes, every));
        ASSERT_EQ(whole.status(), kTfLiteOk);
        for (std::size_t k = 0; k < p.inputs.size(); ++k) {
            SCOPED_TRACE(p.shows[k]);
            whole.set_input(0, p.inputs[k]);
            const std::vector<Bytes> mine = whole.invoke();
            exposed.set_input(0, p.inputs[k]);
            const std::vector<Bytes> library_results = exposed.invoke();
            bool exact_all_along = true;
            for (std::size_t j = 0; j < library_results.size(); ++j)
                exact_all_along =
                    exact_all_along && library_results[j] == run.output(run.exposed[m].name, k, j);
            const bool quantised = tensor_of(*graph, g.inputs[0]).type != ts::TensorType::FLOAT32;
            if (exact_all_along && quantised) ++quantised_exact;
            for (std::size_t j = 0; j < mine.size(); ++j) {
                const ts::TensorT& t = tensor_of(*graph, g.outputs[j]);
                const Comparison c = compare(t, mine[j], run.output(p.name, k, j), {});
                if (t.type == ts::TensorType::FLOAT32 || exact_all_along) {
                    EXPECT_EQ(c.differing, 0u) << t.name << ", " << c.first;
                }
            }
        }
    }
    // Some quantised package runs meet no half step at all: those are compared exactly.
    EXPECT_GT(quantised_exact, 0u);
    std::printf("%zu quantised package runs compared exactly\n", quantised_exact);
}

// The boxes the package's own post-processing decodes from the library's outputs on
// input k, and from the runtime's outputs put in their place.
struct BothBoxes {
    std::vector<decode::DetectBox> ours;
    std::vector<decode::DetectBox> theirs;
};

BothBoxes decode_both(const RuntimeRun& run, const Package& p, std::size_t k) {
    BothBoxes both;
    auto model = create_tflite_model(tflite_api(), p.bytes, std::nullopt);
    EXPECT_TRUE(model) << model.error().detailed();
    if (!model) return both;
    TfLiteTensor* input = tflite_api()->TfLiteInterpreterGetInputTensor(model->interpreter.get(), 0);
    EXPECT_EQ(tflite_api()->TfLiteTensorCopyFromBuffer(input, p.inputs[k].data(), p.inputs[k].size()),
              kTfLiteOk);
    EXPECT_TRUE(run_model(*model));
    decode::BoxBuffer ours(100), theirs(100);
    EXPECT_TRUE(decode_outputs(*model, ours));
    for (std::size_t j = 0; j < model->outputs.size(); ++j) {
        const Bytes output = run.output(p.name, k, j);
        EXPECT_EQ(tflite_api()->TfLiteTensorByteSize(model->outputs[j].tensor), output.size());
        if (tflite_api()->TfLiteTensorByteSize(model->outputs[j].tensor) != output.size()) return both;
        std::memcpy(tflite_api()->TfLiteTensorData(model->outputs[j].tensor), output.data(), output.size());
    }
    EXPECT_TRUE(decode_outputs(*model, theirs));
    both.ours.assign(ours.boxes().begin(), ours.boxes().end());
    both.theirs.assign(theirs.boxes().begin(), theirs.boxes().end());
    return both;
}

// The default package on frames of the synthetic camera: decoded from the runtime's outputs, the
// boxes are the ones decoded from the library's.
TEST_F(RuntimeInterop, TheDefaultPackageFindsTheSameBoxesUnderTheRuntime) {
    const RuntimeRun& run = runtime();
    const auto at = std::find_if(run.packages.begin(), run.packages.end(),
                                 [](const Package& p) { return p.name == "scene-yolov8-i8"; });
    ASSERT_NE(at, run.packages.end());
    for (std::size_t k = 0; k < 2; ++k) {  // the scene frames
        SCOPED_TRACE(at->shows[k]);
        const BothBoxes boxes = decode_both(run, *at, k);
        EXPECT_EQ(boxes.ours.size(), 3u);
        EXPECT_THAT(boxes.theirs, ::testing::ElementsAreArray(boxes.ours));
    }
}

// Every detection package on every input: the runtime's outputs decode to the library's boxes, in
// the same order with the same labels. Packages with float outputs give them within float
// rounding (1e-5, scores and mask coefficients too). Quantised outputs are identical where no
// half step rounded apart on the way (the default package on the scene's frames, above); where
// one did, an output is a step off, which moves a box by less than a pixel of the input and its
// score by less than 0.01.
TEST_F(RuntimeInterop, EveryDetectionPackageFindsTheSameBoxesUnderTheRuntime) {
    const RuntimeRun& run = runtime();
    std::size_t identical = 0, within = 0;
    for (const Package& p : run.packages) {
        if (p.name == "scene-segment-i8") continue;  // a map, no boxes
        SCOPED_TRACE(p.name);
        const auto graph = ts::UnPackModel(p.bytes.data());
        const bool float_outputs =
            tensor_of(*graph, graph->subgraphs[0]->outputs[0]).type == ts::TensorType::FLOAT32;
        const double place = float_outputs ? 1e-5 : 1.0 / kSize, score = float_outputs ? 1e-5 : 0.01;
        for (std::size_t k = 0; k < p.inputs.size(); ++k) {
            SCOPED_TRACE(p.shows[k]);
            const BothBoxes boxes = decode_both(run, p, k);
            ASSERT_EQ(boxes.theirs.size(), boxes.ours.size());
            for (std::size_t b = 0; b < boxes.ours.size(); ++b) {
                const decode::DetectBox &a = boxes.ours[b], &t = boxes.theirs[b];
                SCOPED_TRACE(debug_form(a) + " here, " + debug_form(t) + " there");
                ++(a == t ? identical : within);
                EXPECT_EQ(a.label, t.label);
                for (const auto& [x, y] : {std::pair{a.xmin, t.xmin}, std::pair{a.ymin, t.ymin},
                                           std::pair{a.xmax, t.xmax}, std::pair{a.ymax, t.ymax}})
                    EXPECT_NEAR(x, y, place);
                EXPECT_NEAR(a.score, t.score, score);
                ASSERT_EQ(a.mask_coeff.has_value(), t.mask_coeff.has_value());
                if (!a.mask_coeff) continue;
                ASSERT_EQ(a.mask_coeff->size(), t.mask_coeff->size());
                for (std::size_t c = 0; c < a.mask_coeff->size(); ++c)
                    EXPECT_NEAR((*a.mask_coeff)[c], (*t.mask_coeff)[c], score);
            }
        }
    }
    EXPECT_GT(identical, 0u);
    std::printf("%zu boxes decoded identically from both runtimes, %zu within the bounds above\n", identical,
                within);
}

// The forms the runtime refuses: the int8 concatenation of inputs in other quantisations and the
// per-channel bias scales on single-scale filters. The runtime refuses each of them; the library
// refuses the int8 concatenations too and prepares the uint8 convolutions, whose per-channel bias
// scales all equal the input's scale times the filter's one (preparation_test.cpp has its reasons).
TEST_F(RuntimeInterop, TheFormsTheRuntimeRefusesAreRefusedByItAndTheConcatenationsByBoth) {
    const RuntimeRun& run = runtime();
    ASSERT_EQ(run.refused.size(), 5u);
    for (const Package& p : run.refused) {
        SCOPED_TRACE(p.name);
        EXPECT_THAT(run.result(p.name)["errors"].dump(), ::testing::HasSubstr("Failed to allocate tensors"));
        const bool int8_concatenation = p.name.ends_with("-i8");
        EXPECT_EQ(LibraryRun(p.bytes).status(), int8_concatenation ? kTfLiteError : kTfLiteOk);
    }
}

// The edges of preparation, as the table in preparation_cases.cpp has them: what it says the
// runtime refuses it refuses, at loading or allocation (read from its status lines, as it runs on
// regardless), what it says stops the runtime stops it, and what it says the runtime takes it
// prepares and runs without an error.
TEST_F(RuntimeInterop, TheRuntimeTakesTheEdgesOfPreparationAsTheTableSays) {
    const RuntimeRun& run = runtime();
    const auto& table = tflite_runtime_test::preparation_cases();
    std::size_t stopping = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const tflite_runtime_test::PreparationCase& c = table[i];
        SCOPED_TRACE(c.what);
        const nlohmann::json& result = c.runtime == tflite_runtime_test::Runtime::Stops
                                           ? run.stopped.at(stopping++)
                                           : run.result("case-" + std::to_string(i));
        ASSERT_TRUE(result.is_object());
        const std::string errors = result["errors"].dump();
        const std::string thrown = result["thrown"].is_null() ? "" : result["thrown"].get<std::string>();
        switch (c.runtime) {
            case tflite_runtime_test::Runtime::Refuses:
                // Refused when the model is read, or when its tensors are allocated.
                EXPECT_TRUE(errors.find("Failed to allocate tensors") != std::string::npos ||
                            thrown.find("Failed to load model") != std::string::npos ||
                            errors.find("invalid quantization parameters") != std::string::npos)
                    << errors << " " << thrown;
                EXPECT_THAT(thrown, ::testing::Not(::testing::HasSubstr("Aborted")));
                break;
            case tflite_runtime_test::Runtime::Stops:
                EXPECT_THAT(thrown, ::testing::HasSubstr("Aborted"));
                break;
            case tflite_runtime_test::Runtime::KernelRefuses:
            case tflite_runtime_test::Runtime::Runs:
                EXPECT_EQ(errors, "[]");
                EXPECT_EQ(thrown, "");
                break;
        }
        // What the optimised path takes over it takes whole.
        if (c.runtime == tflite_runtime_test::Runtime::KernelRefuses) {
            EXPECT_EQ(result["optimised"], true);
        }
    }
}

}  // namespace
}  // namespace tavrolune_model::tflite_model
