// What TensorFlow Lite refuses when it prepares a graph (its kernels' preparation checks, and the
// layouts its optimised CPU path cannot take) the host interpreter refuses too, when the tensors
// are allocated, with an error through the error reporter that names the operator and the tensor;
// the edges it takes, it prepares. The cases, and what the library's runtime does with each, are
// in preparation_cases.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host/tflite/tests/preparation_cases.hpp"
#include "host/tflite/tests/runner.hpp"
#include "tools/modelgen/scene_models.hpp"

namespace host_tflite_test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

const tflitec_sys::TfLiteApi& api() { return *Runner::api(TAVROLUNE_HOST_TFLITE); }

// The status of allocating the model's tensors and what the error reporter was told.
struct Allocation {
    TfLiteStatus status = kTfLiteOk;
    std::string reported;
};

void collect(void* data, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<std::string*>(data)->append(text).append("\n");
}

Allocation allocate(const Bytes& bytes) {
    Allocation a;
    TfLiteModel* model = api().TfLiteModelCreate(bytes.data(), bytes.size());
    if (model == nullptr) return {kTfLiteError, "no model"};
    TfLiteInterpreterOptions* options = api().TfLiteInterpreterOptionsCreate();
    api().TfLiteInterpreterOptionsSetErrorReporter(options, collect, &a.reported);
    TfLiteInterpreter* interpreter = api().TfLiteInterpreterCreate(model, options);
    a.status = interpreter != nullptr ? api().TfLiteInterpreterAllocateTensors(interpreter) : kTfLiteError;
    api().TfLiteInterpreterDelete(interpreter);
    api().TfLiteInterpreterOptionsDelete(options);
    api().TfLiteModelDelete(model);
    return a;
}

TEST(HostInterpreterPreparation, RefusesWhatTensorFlowLiteRefusesNamingOperatorAndTensor) {
    for (const PreparationCase& c : preparation_cases()) {
        SCOPED_TRACE(c.what);
        const Allocation a = allocate(c.model());
        if (*c.op == '\0') {
            EXPECT_EQ(a.status, kTfLiteOk) << a.reported;
            continue;
        }
        EXPECT_EQ(a.status, kTfLiteError);
        EXPECT_THAT(a.reported, HasSubstr(std::string(c.op) + " (node 0)"));
        EXPECT_THAT(a.reported, HasSubstr(c.tensor));
    }
}

// The packages the generator made before it requantised concatenated inputs and gave single-scale
// filters one bias scale: TensorFlow Lite refuses them, and so does this interpreter.
TEST(HostInterpreterPreparation, RefusesThePackagesTensorFlowLiteRefuses) {
    struct Expected {
        const char* file;
        const char* message;
    };
    const Expected expected[] = {
        {"scene-fourtensor-u8.tflite", "CONV_2D (node 0): bias tensor \"colour_logits/bias\" has 3 scales"},
        {"scene-boxscore-u8.tflite", "CONV_2D (node 0): bias tensor \"colour_logits/bias\" has 3 scales"},
        {"scene-quarnetic-i8.tflite",
         "CONCATENATION (node 4): input tensor \"offsets\" has scale 0.0009765625"},
        {"scene-yolov8-i8.tflite", "CONCATENATION (node 6): input tensor \"offsets\" has scale 0.0009765625"},
        {"scene-yolov8seg-i8.tflite",
         "CONCATENATION (node 6): input tensor \"offsets\" has scale 0.0009765625"},
    };
    const std::vector<tavrolune_tools::SceneModel> refused = tavrolune_tools::refused_scene_models(160);
    ASSERT_EQ(refused.size(), std::size(expected));
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].file_name);
        EXPECT_EQ(refused[i].file_name, expected[i].file);
        const Allocation a = allocate(refused[i].model);
        EXPECT_EQ(a.status, kTfLiteError);
        EXPECT_THAT(a.reported, HasSubstr(expected[i].message));
    }
}

}  // namespace
}  // namespace host_tflite_test
