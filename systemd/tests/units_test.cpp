// The board's installed tree: `cmake --install` of this build, its units checked by the service
// manager's own verifier against that tree, and the /etc/default file of each unit read the way
// the service manager reads it: every variable it sets or names is one its program reads, every
// value it sets is that option's default (or one of the few settings the device must choose), it
// names every option that has a variable, and the program accepts it with the unit's arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "systemd/tests/programs.hpp"
#include "tavrolune-core/src/process.hpp"
#include "tavrolune-websrv/src/control_support.hpp"
#include "tavrolune-websrv/src/settings_rules.hpp"
#include "testing/src/install.hpp"
#include "testing/src/pidns.hpp"
#include "testing/src/testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace options = tavrolune::options;
using tavrolune_units_testing::option_variables;
using tavrolune_units_testing::Program;
using tavrolune_units_testing::programs;
using ::testing::IsEmpty;

const std::vector<std::string> kUnits = {"camera", "model", "recorder", "replay", "webui"};
// The targets the web console may isolate the system to.
const std::vector<std::string> kTargets = {"live", "replay"};

// A settings file as the service manager reads it: KEY="value" lines set, and lines that are
// commented out name an option without setting it.
struct Settings {
    std::map<std::string, std::string> set;
    std::set<std::string> named;
    std::vector<std::string> unread;  // lines of neither form, which are not comments
};

Settings read_settings(const fs::path& path) {
    Settings out;
    std::istringstream lines(tavrolune_testing::read_file(path));
    static const std::regex setting(R"re(^(# )?([A-Z][A-Z0-9_]*)="([^"\\`$]*)"$)re");
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, setting)) {
            if (m[1].matched) {
                out.named.insert(m[2]);
            } else {
                out.set[m[2]] = m[3];
            }
        } else if (!line.empty() && line.front() != '#') {
            out.unread.push_back(line);
        }
    }
    return out;
}

// The lines of a unit that set `key`, in order.
std::vector<std::string> unit_values(const fs::path& unit, const std::string& key) {
    std::vector<std::string> out;
    std::istringstream lines(tavrolune_testing::read_file(unit));
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

class InstalledUnits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree_ = std::make_unique<tavrolune_testing::TempDir>();
        auto installed = tavrolune_testing::install_tree(tree_->path());
        ASSERT_TRUE(installed) << installed.error().to_string();
    }
    static void TearDownTestSuite() { tree_.reset(); }

    static fs::path root() { return tree_->path(); }
    static fs::path unit_file(const std::string& unit) {
        return root() / "usr/lib/systemd/system" / (unit + ".service");
    }
    static fs::path target_file(const std::string& target) {
        return root() / "usr/lib/systemd/system" / (target + ".target");
    }

    static std::unique_ptr<tavrolune_testing::TempDir> tree_;
};

std::unique_ptr<tavrolune_testing::TempDir> InstalledUnits::tree_;

TEST_F(InstalledUnits, TheServiceManagerVerifiesThemAgainstTheInstalledTree) {
    // The units lean on the targets of the service manager itself; the tree holds ours only.
    for (const auto& entry : fs::directory_iterator("/usr/lib/systemd/system")) {
        if (!entry.is_directory())
            fs::copy(entry.path(), root() / "usr/lib/systemd/system" / entry.path().filename(),
                     fs::copy_options::skip_existing | fs::copy_options::copy_symlinks);
    }
    std::vector<std::string> arguments = {"verify", "--root=" + root().string()};
    for (const std::string& unit : kUnits) arguments.push_back(unit_file(unit).string());
    for (const std::string& target : kTargets) arguments.push_back(target_file(target).string());
    auto verified = tavrolune::process::output({"systemd-analyze", arguments});
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_TRUE(tavrolune::process::succeeded(verified->status)) << verified->standard_error;
    // Warnings (an unknown key, a relative path) leave the status at 0.
    EXPECT_THAT(verified->standard_error, IsEmpty());
    EXPECT_THAT(verified->standard_output, IsEmpty());
}

// Back to live, and any isolation the console allows, needs its target installed and isolatable.
TEST_F(InstalledUnits, EveryTargetTheConsoleMayIsolateToIsInstalledAndIsolatable) {
    const tavrolune_websrv::SystemUnits allowed;
    for (const std::string& target : kTargets) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(allowed.target(target));
        ASSERT_TRUE(fs::is_regular_file(target_file(target)));
        EXPECT_EQ(unit_values(target_file(target), "AllowIsolate"), std::vector<std::string>{"yes"});
    }
}

TEST_F(InstalledUnits, EachProgramRunsFromTheTreeWithItsLibraries) {
    for (const auto& [name, program] : programs()) {
        SCOPED_TRACE(name);
        auto ran = tavrolune::process::output({(root() / "usr/bin" / name).string(), {"--version"}});
        ASSERT_TRUE(ran) << ran.error().to_string();
        EXPECT_TRUE(tavrolune::process::succeeded(ran->status)) << ran->standard_error;
        EXPECT_THAT(ran->standard_output, ::testing::StartsWith(name + " "));
    }
}

TEST_F(InstalledUnits, SettingsFilesHoldTheirProgramsVariablesWithTheirDefaults) {
    for (const std::string& unit : kUnits) {
        SCOPED_TRACE(unit);
        const fs::path file = unit_file(unit);
        ASSERT_TRUE(fs::exists(file));
        const auto environment_files = unit_values(file, "EnvironmentFile");
        ASSERT_EQ(environment_files, std::vector<std::string>{"/etc/default/" + unit});
        const auto exec = unit_values(file, "ExecStart");
        ASSERT_EQ(exec.size(), 1u);
        std::vector<std::string> command = words(exec.front());
        const std::string name = fs::path(command.front()).filename();
        ASSERT_TRUE(programs().contains(name)) << exec.front();
        EXPECT_EQ(command.front(), "/usr/bin/" + name);
        const Program& program = programs().at(name);

        const Settings settings = read_settings(root() / "etc/default" / unit);
        EXPECT_THAT(settings.unread, IsEmpty());
        ASSERT_FALSE(settings.set.empty());
        const auto variables = option_variables(program.help());
        for (const auto& [variable, value] : settings.set) {
            SCOPED_TRACE(variable);
            if (const auto other = program.other_variables.find(variable);
                other != program.other_variables.end()) {
                if (other->second) {
                    EXPECT_EQ(value, *other->second);
                }
                continue;
            }
            const auto option = variables.find(variable);
            if (option == variables.end()) {
                ADD_FAILURE() << name << " reads no " << variable;
                continue;
            }
            if (program.chosen.contains(variable)) continue;
            // An option without a default text that the file sets must be a flag, off by default.
            EXPECT_EQ(value, option->second.value_or("false"));
        }
        for (const std::string& variable : settings.named) {
            EXPECT_TRUE(variables.contains(variable) || program.other_variables.contains(variable))
                << name << " reads no " << variable;
        }
        for (const auto& [variable, value] : variables) {
            if (program.left_out.contains(variable)) {
                EXPECT_FALSE(settings.set.contains(variable) || settings.named.contains(variable))
                    << variable;
            } else {
                EXPECT_TRUE(settings.set.contains(variable) || settings.named.contains(variable))
                    << "no " << variable;
            }
        }
        for (const auto& [variable, value] : program.other_variables)
            EXPECT_TRUE(settings.set.contains(variable)) << "no " << variable;

        // The program takes the unit's arguments (the recording the web server names in the
        // service manager's environment for the replay) with the file's settings.
        command.erase(command.begin());
        // The web server checks a value it writes with the arguments the unit gives.
        const std::vector<std::string> checked = tavrolune_websrv::settings_rules::unit_arguments(unit);
        ASSERT_EQ(checked.size(), command.size());
        for (std::size_t i = 0; i < command.size(); ++i) {
            if (command[i] == "${MCAP_FILE}") {
                EXPECT_THAT(checked[i], ::testing::EndsWith(".mcap"));
            } else {
                EXPECT_EQ(checked[i], command[i]);
            }
        }
        for (std::string& word : command)
            if (word == "${MCAP_FILE}") word = "/data/recording.mcap";
        const options::Outcome outcome = program.parse(command, options::Environment(settings.set));
        EXPECT_TRUE(outcome.parsed()) << outcome.text;
    }
}

// `cmake --install` where nothing but the build tree and the folder the install is meant to write
// can be written: every file lands there, the settings files where GNUInstallDirs puts the
// prefix's configuration, and the units name the paths they were installed with.
TEST(InstallPrefix, WritesNothingOutsideItsFolderAndTheUnitsNameWhatItInstalled) {
    if (auto why = tavrolune_testing::private_pidns_unavailable()) GTEST_SKIP() << *why;
    tavrolune_testing::TempDir dir;
    const fs::path destdir = dir.path() / "destdir";
    struct Case {
        std::string name;
        fs::path prefix;
        bool with_destdir;
        fs::path settings;  // where the settings files go, before DESTDIR
    };
    const std::vector<Case> cases = {
        {"a folder of its own", dir.path() / "prefix", false, dir.path() / "prefix/etc/default"},
        {"the board's /usr", "/usr", true, "/etc/default"},
        {"/usr/local", "/usr/local", true, "/usr/local/etc/default"},
        {"a package under /opt", "/opt/tavrolune", true, "/etc/opt/tavrolune/default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(destdir);
        auto installed = tavrolune_testing::install_confined(
            c.prefix, c.with_destdir ? std::optional<fs::path>(destdir) : std::nullopt);
        ASSERT_TRUE(installed) << installed.error().to_string();
        const fs::path top = c.with_destdir ? destdir : fs::path("/");
        for (const std::string& unit : kUnits) {
            SCOPED_TRACE(unit);
            EXPECT_TRUE(fs::is_regular_file(top / c.settings.relative_path() / unit));
            const fs::path file = top / c.prefix.relative_path() / "lib/systemd/system" / (unit + ".service");
            EXPECT_EQ(unit_values(file, "EnvironmentFile"),
                      std::vector<std::string>{(c.settings / unit).string()});
            const auto exec = unit_values(file, "ExecStart");
            ASSERT_EQ(exec.size(), 1u);
            EXPECT_EQ(fs::path(words(exec.front()).front()).parent_path(), c.prefix / "bin");
        }
        for (const std::string& target : kTargets)
            EXPECT_TRUE(fs::is_regular_file(top / c.prefix.relative_path() / "lib/systemd/system" /
                                            (target + ".target")))
                << target;
    }
}

}  // namespace
