#include "tflitec-sys/src/lib.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "testing/src/testing.hpp"

extern char** environ;

namespace tflitec_sys {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr bool names_unique() {
    for (std::size_t i = 0; i < kTfLiteEntryCount; ++i)
        for (std::size_t j = i + 1; j < kTfLiteEntryCount; ++j)
            if (kTfLiteEntryNames[i] == kTfLiteEntryNames[j]) return false;
    return true;
}
static_assert(names_unique(), "no C name appears twice in the table");
static_assert(kTfLiteEntryNames[0] == "TfLiteOperatorCreate");
static_assert(kTfLiteEntryNames[160] == "TfLiteOpaqueContextReportErrorVa");

TEST(TfLiteLibraryName, VersionedNamesDescendNumericallyBeforeTheGenericOnes) {
    struct Case {
        std::size_t attempt;
        const char* name;
    };
    const Case cases[] = {
        {0, "libtensorflow-lite.so.2.49.9"},   {9, "libtensorflow-lite.so.2.49.0"},
        {10, "libtensorflow-lite.so.2.48.9"},  {359, "libtensorflow-lite.so.2.14.0"},
        {360, "libtensorflow-lite.so.2.13.9"}, {400, "libtensorflow-lite.so.2.9.9"},
        {489, "libtensorflow-lite.so.2.1.0"},  {490, "libtensorflowlite_c.so"},
        {491, "libtensorflow-lite.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_EQ(tflite_library_name(c.attempt), c.name);
    }
    std::set<std::string> all;
    for (std::size_t i = 0; i < kTfLiteLibraryNameCount; ++i) all.insert(tflite_library_name(i));
    EXPECT_EQ(all.size(), kTfLiteLibraryNameCount);
    for (const char* never : {"libtensorflow-lite.so.2.16.10", "libtensorflow-lite.so.2.50.0",
                              "libtensorflow-lite.so.2.0.1", "libtensorflow-lite.so.2.0.0"})
        EXPECT_EQ(all.count(never), 0u) << never;
}

TEST(CheckTfliteStatus, MapsEveryStatusToItsText) {
    EXPECT_TRUE(check_tflite_status(0));
    struct Case {
        std::uint32_t status;
        const char* msg;
    };
    const Case cases[] = {
        {1, "TfLiteRuntimeError"},
        {2, "TfLiteDelegateError"},
        {3, "TfLiteApplicationError"},
        {4, "TfLiteDelegateDataNotFound"},
        {5, "TfLiteDelegateDataWriteError"},
        {6, "TfLiteDelegateDataReadError"},
        {7, "TfLiteUnresolvedOps"},
        {8, "TfLiteCancelled"},
        {9, "TfLiteOutputShapeNotKnown"},
        {10, "Unknown TfLite error"},
        {4294967295u, "Unknown TfLite error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        auto result = check_tflite_status(c.status);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().msg, c.msg);
        EXPECT_EQ(result.error().code, c.status);
    }
}

TEST(TfLiteError, RecordFormNamesMessageThenCode) {
    const auto cancelled = check_tflite_status(8);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "TfLiteError { msg: \"TfLiteCancelled\", code: 8 }");
    EXPECT_EQ(TfLiteError::null_result("TfLiteModelCreate").detailed(),
              "TfLiteError { msg: \"TfLiteModelCreate returned NULL\", code: 0 }");
    EXPECT_EQ(
        (TfLiteError{"TfLiteUnresolvedOps", 7, "Encountered unresolved custom op: X.\nNode number 3 (X)"}
             .to_string()),
        "TfLiteError { msg: \"TfLiteUnresolvedOps\", code: 7, reported: \"Encountered unresolved custom op: "
        "X.\\nNode number 3 (X)\" }");
}

// A library with only TfLiteVersion: it loads, the one name resolves and the rest keep failures.
TEST(LoadTfliteSymbols, LibraryLackingNamesStillBindsEveryEntry) {
    auto library = tavrolune::SharedLibrary::open(TAVROLUNE_FAKE_TFLITE);
    ASSERT_TRUE(library) << library.error().to_string();
    const TfLiteApi api = load_tflite_symbols(std::move(library).value());
    ASSERT_TRUE(api.TfLiteVersion.resolved());
    EXPECT_STREQ(api.TfLiteVersion(), "fake");
    EXPECT_FALSE(api.TfLiteModelCreate.resolved());
    ASSERT_NE(api.TfLiteModelCreate.lookup_error(), nullptr);
    EXPECT_THAT(api.TfLiteModelCreate.lookup_error()->detailed(),
                HasSubstr("undefined symbol: TfLiteModelCreate"));
    EXPECT_FALSE(api.TfLiteOpaqueContextReportError.resolved());
}

TEST(LoadTfliteSymbolsDeathTest, CallingAnUnresolvedEntryStopsWithTheLookupFailure) {
    auto library = tavrolune::SharedLibrary::open(TAVROLUNE_FAKE_TFLITE);
    ASSERT_TRUE(library);
    const TfLiteApi api = load_tflite_symbols(std::move(library).value());
    EXPECT_DEATH(
        (void)api.TfLiteModelCreate(nullptr, 0),
        "Expected function, got error\\.: DlSym \\{ desc: \".*undefined symbol: TfLiteModelCreate\" \\}");
    EXPECT_DEATH(api.TfLiteOpaqueContextReportError(nullptr, "%d", 1),
                 "Expected function, got error\\.: DlSym \\{ desc: \".*TfLiteOpaqueContextReportError");
}

// The owners, over a table filled by hand: each C call and release is recorded in order.
std::vector<std::string>& calls() {
    static std::vector<std::string> log;
    return log;
}
TfLiteModel* const kModel = reinterpret_cast<TfLiteModel*>(0x10);
TfLiteInterpreterOptions* const kOptions = reinterpret_cast<TfLiteInterpreterOptions*>(0x20);
TfLiteInterpreter* const kInterpreter = reinterpret_cast<TfLiteInterpreter*>(0x30);

std::shared_ptr<const TfLiteApi> recording_api(bool interpreter_fails) {
    auto api = std::make_shared<TfLiteApi>();
    api->TfLiteModelCreate = +[](const void*, size_t) {
        calls().push_back("model create");
        return kModel;
    };
    api->TfLiteModelDelete = +[](TfLiteModel*) { calls().push_back("model delete"); };
    api->TfLiteInterpreterOptionsCreate = +[]() { return kOptions; };
    api->TfLiteInterpreterOptionsDelete =
        +[](TfLiteInterpreterOptions*) { calls().push_back("options delete"); };
    api->TfLiteInterpreterOptionsAddDelegate =
        +[](TfLiteInterpreterOptions*, TfLiteOpaqueDelegate*) { calls().push_back("add delegate"); };
    if (interpreter_fails)
        api->TfLiteInterpreterCreate = +[](const TfLiteModel*, const TfLiteInterpreterOptions*) {
            return static_cast<TfLiteInterpreter*>(nullptr);
        };
    else
        api->TfLiteInterpreterCreate =
            +[](const TfLiteModel*, const TfLiteInterpreterOptions*) { return kInterpreter; };
    api->TfLiteInterpreterDelete = +[](TfLiteInterpreter*) { calls().push_back("interpreter delete"); };
    return api;
}

TfLiteDelegate g_delegates[2];
ExternalDelegate recording_delegate(int which) {
    return ExternalDelegate{&g_delegates[which],
                            which == 0 ? +[](TfLiteDelegate*) { calls().push_back("destroy delegate 0"); }
                                       : +[](TfLiteDelegate*) { calls().push_back("destroy delegate 1"); },
                            std::nullopt};
}

TEST(InterpreterHandle, TakesDelegatesAndBytesAndReleasesInterpreterFirst) {
    calls().clear();
    auto api = recording_api(false);
    ModelBytes bytes(64, 7);
    const std::uint8_t* const data = bytes.data();
    auto model = ModelHandle::create(api, std::move(bytes));
    auto options = InterpreterOptionsHandle::create(api);
    ASSERT_TRUE(model && options);
    options->add_delegate(recording_delegate(0));
    options->add_delegate(recording_delegate(1));
    auto interpreter = InterpreterHandle::create(*model, *options);
    ASSERT_TRUE(interpreter);
    EXPECT_EQ(interpreter->model_bytes().data(), data);  // moved, never copied
    EXPECT_EQ(interpreter->delegate_count(), 2u);
    model->reset();
    options->reset();
    EXPECT_THAT(calls(), ::testing::ElementsAre("model create", "add delegate", "add delegate",
                                                "model delete", "options delete"));
    calls().clear();
    interpreter->reset();
    EXPECT_THAT(calls(),
                ::testing::ElementsAre("interpreter delete", "destroy delegate 0", "destroy delegate 1"));
    EXPECT_THAT(interpreter->model_bytes(), IsEmpty());
}

TEST(InterpreterHandle, NullInterpreterLeavesModelAndOptionsWithTheirParts) {
    calls().clear();
    auto api = recording_api(true);
    auto model = ModelHandle::create(api, ModelBytes(16, 1));
    auto options = InterpreterOptionsHandle::create(api);
    ASSERT_TRUE(model && options);
    options->add_delegate(recording_delegate(0));
    auto interpreter = InterpreterHandle::create(*model, *options);
    ASSERT_FALSE(interpreter);
    EXPECT_EQ(interpreter.error().to_string(),
              "TfLiteError { msg: \"TfLiteInterpreterCreate returned NULL\", code: 0 }");
    calls().clear();
    model->reset();
    options->reset();
    EXPECT_THAT(calls(), ::testing::ElementsAre("model delete", "options delete", "destroy delegate 0"));
}

// A library that reports through the options' error reporter and then gives the status it is told
// to give: the reports of a failing call join its error, those of a call that worked go to the log.
struct Reporting {
    static inline TfLiteErrorReporter reporter = nullptr;
    static inline void* data = nullptr;
    static inline TfLiteStatus status = kTfLiteOk;
    static inline int messages = 2;

    static void report(const char* format, ...) {
        va_list args;
        va_start(args, format);
        reporter(data, format, args);
        va_end(args);
    }
    static TfLiteStatus invoke(TfLiteInterpreter*) {
        for (int i = 0; i < messages; ++i) {
            if (i % 2 == 0)
                report("Node number %d (%s) failed to prepare.\n", 3, "X");
            else
                report("%s", "X");
        }
        return status;
    }
};

std::shared_ptr<const TfLiteApi> reporting_api() {
    auto api = std::const_pointer_cast<TfLiteApi>(recording_api(false));
    api->TfLiteInterpreterOptionsSetErrorReporter =
        +[](TfLiteInterpreterOptions*, TfLiteErrorReporter r, void* d) {
            Reporting::reporter = r;
            Reporting::data = d;
        };
    api->TfLiteInterpreterInvoke = &Reporting::invoke;
    api->TfLiteInterpreterAllocateTensors = &Reporting::invoke;
    return api;
}

TEST(InterpreterHandle, TheLibrarysReportsJoinTheFailedCallOrTheLogAfterOneThatWorked) {
    const auto api = reporting_api();
    auto model = ModelHandle::create(api, ModelBytes(16, 1));
    auto options = InterpreterOptionsHandle::create(api);
    ASSERT_TRUE(model && options);
    ASSERT_NE(options->reports(), nullptr);
    auto interpreter = InterpreterHandle::create(*model, *options);
    ASSERT_TRUE(interpreter);
    options->reset();  // the interpreter keeps the reports

    Reporting::status = kTfLiteError;
    Reporting::messages = 2;
    auto failed = interpreter->allocate_tensors();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "TfLiteError { msg: \"TfLiteRuntimeError\", code: 1, reported: \"Node number 3 (X) failed to "
              "prepare.\\nX\" }");

    const tavrolune::log::Capture capture;
    Reporting::status = kTfLiteOk;
    EXPECT_TRUE(interpreter->invoke());
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Warn,
                                 "TensorFlow Lite reported: Node number 3 (X) failed to prepare.\nX"));
    Reporting::messages = 0;
    Reporting::status = kTfLiteCancelled;
    auto cancelled = interpreter->invoke();  // nothing reported this time
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "TfLiteError { msg: \"TfLiteCancelled\", code: 8 }");

    // However much the library reports, an error carries a bounded text.
    Reporting::messages = 1000;
    Reporting::status = kTfLiteError;
    auto flood = interpreter->invoke();
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().reported.size(), ErrorReports::kMaxBytes);
    EXPECT_TRUE(flood.error().reported.ends_with("..."));
}

TEST(ModelHandle, NullModelIsTheNullResultError) {
    auto api = std::make_shared<TfLiteApi>();
    api->TfLiteModelCreate = +[](const void*, size_t) { return static_cast<TfLiteModel*>(nullptr); };
    auto model = ModelHandle::create(api, ModelBytes(8, 0));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().msg, "TfLiteModelCreate returned NULL");
    EXPECT_EQ(model.error().code, 0u);
}

// The search, run by a probe process whose LD_LIBRARY_PATH is a directory holding copies of the
// fake library under the given names (the loader reads that variable only when a process starts).
std::vector<std::string> run_search(const std::vector<std::string>& installed) {
    const tavrolune_testing::TempDir dir;
    for (const std::string& name : installed) std::filesystem::copy_file(TAVROLUNE_FAKE_TFLITE, dir / name);
    std::vector<std::string> env_text{"LD_LIBRARY_PATH=" + dir.path().string(), "LOG_LEVEL=trace"};
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string probe = TAVROLUNE_SEARCH_PROBE;
    char* argv[] = {probe.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class LibrarySearch : public ::testing::Test {
protected:
    void SetUp() override {
        // A TensorFlow Lite installed on this machine would answer the search first.
        const auto nothing = run_search({});
        if (nothing.empty() || nothing[0].rfind("error", 0) != 0)
            GTEST_SKIP() << "a TensorFlow Lite library is installed on this machine";
    }
};

TEST_F(LibrarySearch, FindsTheNewestVersionedNameFirst) {
    struct Case {
        const char* what;
        std::vector<std::string> installed;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"only 2.14.0",
         {"libtensorflow-lite.so.2.14.0"},
         {"loaded libtensorflow-lite.so.2.14.0",
          "log tflitec_sys Found TFLiteLib: libtensorflow-lite.so.2.14.0"}},
        {"2.14.0 wins over 2.9.1",
         {"libtensorflow-lite.so.2.9.1", "libtensorflow-lite.so.2.14.0"},
         {"loaded libtensorflow-lite.so.2.14.0",
          "log tflitec_sys Found TFLiteLib: libtensorflow-lite.so.2.14.0"}},
        {"versioned wins over the C library name",
         {"libtensorflowlite_c.so", "libtensorflow-lite.so.2.1.0"},
         {"loaded libtensorflow-lite.so.2.1.0",
          "log tflitec_sys Found TFLiteLib: libtensorflow-lite.so.2.1.0"}},
        {"only the C library name, no log line",
         {"libtensorflowlite_c.so"},
         {"loaded libtensorflowlite_c.so"}},
        {"the C library name before the last generic name",
         {"libtensorflow-lite.so", "libtensorflowlite_c.so"},
         {"loaded libtensorflowlite_c.so"}},
        {"only the last generic name", {"libtensorflow-lite.so"}, {"loaded libtensorflow-lite.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_search(c.installed), c.expected);
    }
}

TEST_F(LibrarySearch, NamesOutsideTheSearchedRangeAreNeverFound) {
    const auto lines = run_search(
        {"libtensorflow-lite.so.2.16.10", "libtensorflow-lite.so.2.50.0", "libtensorflow-lite.so.2.0.1"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], MatchesRegex("error DlOpen \\{ desc: \"libtensorflow-lite\\.so: cannot open shared "
                                       "object file: No such file or directory\" \\}"));
}

}  // namespace
}  // namespace tflitec_sys
