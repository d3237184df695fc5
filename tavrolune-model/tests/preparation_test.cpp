// TensorFlow Lite's C library, as the detection service makes its interpreters, at the edges of
// what it prepares (the table of preparation_cases.cpp): what the table says it refuses it
// refuses, when the interpreter is made or its tensors are allocated, and the error carries its
// own reason, which names the operator and node (or the tensor) at fault; what the table says it
// runs it prepares and runs; what stops it ends the process (run in a child of its own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tavrolune-model/tests/inference_fixtures.hpp"
#include "tavrolune-model/tests/preparation_cases.hpp"
#include "tools/modelgen/scene_models.hpp"

namespace tflite_runtime_test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// Makes the interpreter, allocates its tensors and runs it once, on whatever its input holds.
tavrolune::Result<void, tflitec_sys::TfLiteError> prepare_and_run(Bytes bytes) {
    const auto api = inference_test::tflite_api();
    auto model = tflitec_sys::ModelHandle::create(api, std::move(bytes));
    if (!model) return std::move(model).error();
    auto options = tflitec_sys::InterpreterOptionsHandle::create(api);
    if (!options) return std::move(options).error();
    auto interpreter = tflitec_sys::InterpreterHandle::create(*model, *options);
    if (!interpreter) return std::move(interpreter).error();
    if (auto allocated = interpreter->allocate_tensors(); !allocated) return allocated;
    return interpreter->invoke();
}

// The signal that ended a child which tried the model, 0 when it ended by itself.
int signal_of_a_child_trying(const PreparationCase& c) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        (void)prepare_and_run(c.model());
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(TensorFlowLitePreparation, RefusesWhatTheTableSaysWithItsReasonAndRunsTheRest) {
    ASSERT_NE(inference_test::tflite_api(), nullptr);
    for (const PreparationCase& c : preparation_cases()) {
        SCOPED_TRACE(c.what);
        switch (c.library) {
            case Runtime::Stops:
                EXPECT_EQ(signal_of_a_child_trying(c), SIGABRT);
                break;
            case Runtime::Runs: {
                const auto run = prepare_and_run(c.model());
                EXPECT_TRUE(run) << run.error().detailed();
                break;
            }
            case Runtime::Refuses:
            case Runtime::KernelRefuses: {
                const auto run = prepare_and_run(c.model());
                ASSERT_FALSE(run);
                EXPECT_THAT(run.error().reported, HasSubstr(c.reason));
                EXPECT_THAT(run.error().detailed(), HasSubstr(c.reason));
                break;
            }
        }
    }
}

// The packages the generator made before it requantised concatenated inputs and gave single-scale
// filters one bias scale: LiteRT.js refuses all five (runtime_interop_test.cpp); the C library
// refuses the int8 concatenations of inputs in other scales, naming the node, and takes the
// per-channel bias scales, which all equal the filter's one scale times the input's.
TEST(TensorFlowLitePreparation, RefusesTheEarlierPackagesWhoseConcatenationsItCannotPrepare) {
    struct Expected {
        const char* file;
        const char* reason;  // none: prepared
    };
    const Expected expected[] = {
        {"scene-fourtensor-u8.tflite", nullptr},
        {"scene-boxscore-u8.tflite", nullptr},
        {"scene-quarnetic-i8.tflite", "Node number 4 (CONCATENATION) failed to prepare."},
        {"scene-yolov8-i8.tflite", "Node number 6 (CONCATENATION) failed to prepare."},
        {"scene-yolov8seg-i8.tflite", "Node number 6 (CONCATENATION) failed to prepare."},
    };
    const std::vector<tavrolune_tools::SceneModel> refused = tavrolune_tools::refused_scene_models(160);
    ASSERT_EQ(refused.size(), std::size(expected));
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i].file_name);
        EXPECT_EQ(refused[i].file_name, expected[i].file);
        const auto run = prepare_and_run(refused[i].model);
        if (expected[i].reason == nullptr) {
            EXPECT_TRUE(run) << run.error().detailed();
            continue;
        }
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().msg, "TfLiteRuntimeError");
        EXPECT_THAT(run.error().reported, HasSubstr("concatenation.cc"));
        EXPECT_THAT(run.error().reported, HasSubstr(expected[i].reason));
    }
}

}  // namespace
}  // namespace tflite_runtime_test
