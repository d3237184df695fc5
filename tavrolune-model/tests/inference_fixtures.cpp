/*
 * Provides fixtures for the model tests. It binds TensorFlow Lite or the spy library once per
 * process into a shared symbol table, builds tiny models, packages them and loads them through
 * create_tflite_model. It also counts open descriptors. A Publisher passes a frame descriptor to a
 * child process, so the frame is reachable only through that child's pid. SpyLog points an
 * environment variable at a temp file named after the process, and take reads that file and
 * removes it.
 */
#include "tavrolune-model/tests/inference_fixtures.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/src/testing.hpp"

namespace inference_test {

namespace {

// Under AddressSanitizer, TensorFlow Lite stays loaded until this process ends, whoever unloads
// it. The library keeps what it sets up once a process in its globals; unloaded, that memory
// looks lost to LeakSanitizer, which then cannot name a single function of the library in a
// report either.
[[maybe_unused]] const bool kTfliteKeptLoaded =
    tavrolune_testing::kAddressSanitizer &&
    ::dlopen(TAVROLUNE_TFLITE_LIBRARY, RTLD_LAZY | RTLD_NODELETE) != nullptr;

}  // namespace

// A library that cannot be opened yields null rather than an error, and callers test for that.
std::shared_ptr<const tflitec_sys::TfLiteApi> bind_library(const char* path) {
    auto library = tavrolune::SharedLibrary::open(path);
    if (!library) return nullptr;
    return std::make_shared<const tflitec_sys::TfLiteApi>(
        tflitec_sys::load_tflite_symbols(std::move(library).value()));
}

std::shared_ptr<const tflitec_sys::TfLiteApi> tflite_api() {
    // Bound on the first call and shared afterwards. A failed open stays null for the rest of the
    // process.
    static const auto api = bind_library(TAVROLUNE_TFLITE_LIBRARY);
    return api;
}

std::shared_ptr<const tflitec_sys::TfLiteApi> spy_api() {
    static const auto api = bind_library(TAVROLUNE_SPY_TFLITE);
    return api;
}

std::vector<std::uint8_t> tiny_model(const TinyModel& plan) {
    GraphBuilder g;
    // Non-float tensors get scale 1 and zero point 0. Float32 tensors get no quantization.
    const std::optional<Quant> q =
        plan.input_type == ElementType::Float32 ? std::nullopt : std::optional<Quant>(Quant{1.0f, 0});
    const int input = g.tensor("input", plan.input_type, plan.input_shape, q);
    std::vector<int> outputs;
    for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
        const int out = g.tensor("output" + std::to_string(i), plan.input_type, plan.outputs[i], q);
        // Each output is a reshape of the input, so output i holds the input's elements in its own
        // shape.
        g.reshape(input, out);
        outputs.push_back(out);
    }
    if (plan.unsupported_operator) {
        // An optional extra output comes from a custom operator, added after the reshape outputs.
        const int out = g.tensor("upsampled", plan.input_type, plan.input_shape, q);
        g.custom("Convolution2DTransposeBias", {input}, {out});
        outputs.push_back(out);
    }
    g.set_inputs({input});
    g.set_outputs(outputs);
    return g.finish(plan.description, plan.metadata);
}

tflitec_sys::ModelBytes package(std::vector<std::uint8_t> model, const std::vector<ZipEntry>& entries) {
    auto bytes = tavrolune_tools::write_package(std::move(model), entries);
    // A failed write yields empty bytes, which the loader then refuses.
    return bytes ? std::move(bytes).value() : tflitec_sys::ModelBytes{};
}

tavrolune::Result<tavrolune_model::tflite_model::TfliteModel> load(
    tflitec_sys::ModelBytes bytes, std::shared_ptr<const tflitec_sys::TfLiteApi> api,
    std::optional<std::string> plugin) {
    return tavrolune_model::tflite_model::create_tflite_model(std::move(api), std::move(bytes),
                                                              std::move(plugin));
}

std::size_t open_descriptor_count() {
    std::size_t n = 0;
    // The count includes the descriptor the iterator holds open, the same in every call. Only the
    // difference between two counts means anything.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// fd_ keeps the number, which is the same in the child after fork. If pipe2 fails no child is
// made, and the descriptor closes when fd goes out of scope.
Publisher::Publisher(tavrolune::UniqueFd fd) : fd_(fd.get()) {
    int release[2];
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child only holds the descriptor until the test lets it go.
        ::close(release[1]);
        char c;
        // read returns 0 once every write end is closed, which the destructor does by resetting
        // release_.
        while (::read(release[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    release_.reset(release[1]);
    fd.reset();  // from now on the buffer is reachable only through the child
}

Publisher::~Publisher() {
    // The write end must close first so the child's read loop ends. Otherwise waitpid would wait
    // forever.
    release_.reset();
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// The returned pid belongs to a child already reaped, so no process has it unless the system
// reuses it.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

namespace {
std::string spy_log_path() {
    // The pid in the name keeps the logs of test processes running at the same time apart.
    return (std::filesystem::temp_directory_path() / ("tavrolune-spy-" + std::to_string(::getpid()) + ".log"))
        .string();
}
}  // namespace

SpyLog::SpyLog() : path_(spy_log_path()) {
    // A leftover file from an earlier process with the same pid is removed, so take sees only new
    // lines.
    std::filesystem::remove(path_);
    ::setenv("TAVROLUNE_TFLITE_SPY_LOG", path_.c_str(), 1);
}

SpyLog::~SpyLog() {
    ::unsetenv("TAVROLUNE_TFLITE_SPY_LOG");
    std::filesystem::remove(path_);
}

std::vector<std::string> SpyLog::take() {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    in.close();
    // Removing the file after reading means the next take returns only lines written since this
    // one.
    std::filesystem::remove(path_);
    return lines;
}

}  // namespace inference_test
