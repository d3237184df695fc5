/*
 * Tests how the storage directory is found, and how system folders are refused. It also tests how
 * byte counts become MB or GB amounts, and how paths are confined to the storage directory.
 * TestRoot supplies a private root holding etc/default files. The InStorage fixture builds a tree
 * with links pointing in and out, used by resolve_in_storage and then by open_in_storage, which
 * must not follow links swapped in after resolution.
 */
#include "tavrolune-websrv/src/storage.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/tests/control_fixture.hpp"

namespace tavrolune_websrv {
namespace {

using tavrolune::ErrorKind;
using ::testing::AnyOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A line qualifies if it starts with STORAGE (so STORAGE_DIR counts) and splits on '=' into
// exactly two pieces, and the first one wins. The value is trimmed and all surrounding double
// quotes are removed; inside them a backslash escapes only ", \, ` and $. Single quotes, and
// backslashes outside double quotes, are kept.
TEST(StorageDirFromConfig, FirstTwoPieceStorageLineWins) {
    struct Case {
        std::string name;
        std::string file;
        std::string expected;
    };
    const Case cases[] = {
        {"third line", "A=1\n# c\nSTORAGE=/data/rec\n", "/data/rec"},
        {"double quotes", "STORAGE=\"/data/rec\"\n", "/data/rec"},
        {"blanks around", "STORAGE = /data/rec  \n", "/data/rec"},
        {"single quotes stay", "STORAGE='/data/rec'\n", "'/data/rec'"},
        {"three pieces passed over", "STORAGE=/a=b\nSTORAGE=/c\n", "/c"},
        {"no equals passed over", "STORAGE\nSTORAGE=/c", "/c"},
        {"first of two", "STORAGE=/one\nSTORAGE=/two\n", "/one"},
        {"longer key qualifies", "STORAGE_DIR=/y\n", "/y"},
        {"blanks inside quotes stay", "STORAGE=\" /data \"\n", " /data "},
        {"repeated quotes", "STORAGE=\"\"/x\"\"\n", "/x"},
        {"empty value", "STORAGE=\n", ""},
        {"carriage returns", "X=1\r\nSTORAGE=/d\r\n", "/d"},
        {"unicode blanks trimmed", "STORAGE=\xc2\xa0/d\xe3\x80\x80\n", "/d"},
        {"bad bytes after the winner are not read", "STORAGE=/d\n\xff\n", "/d"},
        // Read as the service manager reads what the settings save writes.
        {"escapes inside quotes", R"(STORAGE="/d/\"q\" \\ \`x\` \$y")", R"(/d/"q" \ `x` $y)"},
        {"an escaped quote at the end stays", R"(STORAGE="/d\"")", R"(/d")"},
        {"an escaped backslash before the end", R"(STORAGE="/d\\")", R"(/d\)"},
        {"other escapes inside quotes stay", R"(STORAGE="/d\n")", R"(/d\n)"},
        {"backslashes without quotes stay", R"(STORAGE=/d\$x\")", R"(/d\$x\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot t;
        // Writes etc/default/recorder under the test root, the file storage_dir_from_config reads.
        t.write_default("recorder", c.file);
        auto dir = storage_dir_from_config(t.root());
        ASSERT_TRUE(dir) << dir.error().to_string();
        EXPECT_EQ(*dir, c.expected);
    }
}

// STORAGE must open the line exactly: a leading blank, a comment mark, an export prefix or lower
// case all give NotFound. Lines are decoded as read, so invalid UTF-8 before the winner gives
// InvalidArgument, while the same bytes after it are never reached.
TEST(StorageDirFromConfig, FailuresCarryTheirText) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // nothing: no file
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"no file", std::nullopt, ErrorKind::NotFound, "No such file or directory (os error 2)"},
        {"no qualifying line", " STORAGE=/x\n#STORAGE=/x\nexport STORAGE=/x\nstorage=/x\n",
         ErrorKind::NotFound, "STORAGE directory not found in configuration"},
        {"bad bytes before a winner", "A=\xff\nSTORAGE=/d\n", ErrorKind::InvalidArgument,
         "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRoot t;
        if (c.file) t.write_default("recorder", *c.file);
        auto dir = storage_dir_from_config(t.root());
        ASSERT_FALSE(dir);
        EXPECT_EQ(dir.error().kind, c.kind);
        EXPECT_EQ(tavrolune::os_error_text(dir.error()), c.text);
    }
}

// Only settings.system switches the source to the file. With it set, a missing file is an error
// rather than a fall-back to the option.
TEST(StorageDirectory, SystemReadsTheFileOtherwiseTheOption) {
    TestRoot t;
    t.write_default("recorder", "STORAGE=/from/file\n");
    args::Args settings;
    settings.storage_path = "/from/option";
    EXPECT_EQ(storage_directory(settings, t.root()).value(), "/from/option");
    settings.system = true;
    EXPECT_EQ(storage_directory(settings, t.root()).value(), "/from/file");
    fs::remove(t.dir() / "etc/default/recorder");
    EXPECT_FALSE(storage_directory(settings, t.root()));  // no fall-back to the option
}

// Folders match by whole path components, so /etcetera, /varx and /library pass, and a trailing
// slash is ignored. /var and /home are refused only as themselves. /usr/share and /usr/libexec
// pass, though /usr, /usr/bin and the lib folders under /usr are refused.
TEST(SystemFolders, NeitherRecordingsNorPagesLiveThere) {
    struct Case {
        std::string path;
        bool system;
    };
    const Case cases[] = {
        {"/", true},
        {"/etc", true},
        {"/etc/ssl/private", true},
        {"/usr", true},
        {"/usr/bin", true},
        {"/usr/lib/x86_64-linux-gnu", true},
        {"/usr/lib64", true},
        {"/lib", true},
        {"/lib64", true},
        {"/libx32/a", true},
        {"/bin", true},
        {"/sbin/", true},
        {"/boot/efi", true},
        {"/proc/self", true},
        {"/sys", true},
        {"/dev/shm", true},
        {"/run/user/0", true},
        {"/var", true},
        {"/home", true},
        {"/var/", true},
        // Where recordings and the application do live.
        {"/var/lib/tavrolune/recordings", false},
        {"/home/user/rec", false},
        {"/usr/share/webui", false},
        {"/usr/libexec", false},
        {"/library", false},
        {"/tmp", false},
        {"/data/rec", false},
        {"/media/usb", false},
        {"/etcetera", false},
        {"/varx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_system_folder(c.path), c.system);
    }
}

// The check runs on the path with dot-dots and links resolved, so /tmp/.. and a link to / are
// refused like / itself. Each refusal logs an error and makes check_storage answer 500. The option
// is checked the same way when system is off.
TEST(StorageDirectory, AFolderOfTheSystemIsRefusedWhereverItIsSet) {
    TestRoot t;
    args::Args settings;
    settings.system = true;
    // /tmp/.. and a link to / reach the root as well.
    fs::create_directory_symlink("/", t.dir() / "root-link");
    for (const std::string& folder :
         std::vector<std::string>{"/", "/etc", "/tmp/..", (t.dir() / "root-link").string()}) {
        SCOPED_TRACE(folder);
        t.write_default("recorder", "STORAGE=" + folder + "\n");
        tavrolune::log::Capture capture;
        ASSERT_FALSE(storage_directory(settings, t.root()));
        EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error, "Refused the storage directory"));
        EXPECT_EQ(check_storage(settings, t.root()),
                  Reply::json(500, R"({"error":"Error reading storage directory from config"})"));
    }
    args::Args process;
    process.storage_path = "/usr";
    EXPECT_FALSE(storage_directory(process, t.root()));
    // A folder that does not exist is no system folder: it holds nothing yet.
    t.write_default("recorder", "STORAGE=/tmp/none/here\n");
    EXPECT_EQ(storage_directory(settings, t.root()).value(), "/tmp/none/here");
}

// Below 1073741824 bytes the amount is bytes / 1048576 in MB, from there bytes / 1073741824 in GB,
// unrounded. So 1073741823 bytes is 1023.9999990463257 MB and 1610612736 bytes is 1.5 GB.
TEST(SpaceAmount, UnitChangesAtOneGibibyteWithFullPrecision) {
    struct Case {
        std::uint64_t bytes;
        std::string value;
        std::string unit;
    };
    const Case cases[] = {
        {0, "0.0", "MB"},          {1048576, "1.0", "MB"},    {1073741823, "1023.9999990463257", "MB"},
        {1073741824, "1.0", "GB"}, {1610612736, "1.5", "GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const SpaceAmount amount = space_amount(c.bytes);
        EXPECT_EQ(json_number(amount.value), c.value);
        EXPECT_EQ(amount.unit, c.unit);
    }
}

// The body is compact JSON with path, exists, available_space and total_space in that order.
// total_space must equal statvfs f_frsize × f_blocks put through space_amount, while free space is
// only checked to be a number.
TEST(CheckStorage, ExistingDirectoryReportsItsFileSystem) {
    TestRoot t;
    args::Args settings;
    settings.storage_path = t.dir().string();
    const Reply reply = check_storage(settings, t.root());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json");
    const std::string prefix =
        "{\"path\":" + tavrolune::json_quote(t.dir().string()) + ",\"exists\":true,\"available_space\":{";
    EXPECT_EQ(reply.body.substr(0, prefix.size()), prefix);
    const auto json = nlohmann::json::parse(reply.body);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(t.dir().c_str(), &vfs), 0);
    const SpaceAmount total = space_amount(std::uint64_t{vfs.f_frsize} * vfs.f_blocks);
    EXPECT_EQ(json["total_space"]["value"].get<double>(), total.value);
    EXPECT_EQ(json["total_space"]["unit"], total.unit);
    EXPECT_TRUE(json["available_space"]["value"].is_number());
    EXPECT_EQ(reply.body.find(' '), std::string::npos);

    settings.storage_path = t.write_default("a-file", "x").string();  // a file counts as existing
    EXPECT_THAT(check_storage(settings, t.root()).body, HasSubstr("\"exists\":true,\"available_space\":{"));
}

// A missing path, or an empty STORAGE value, still answers 200 with exists false and null amounts.
// Only failing to read the settings file gives 500, logged with the operating system text.
TEST(CheckStorage, MissingDirectoryAndMissingSettingsFile) {
    TestRoot t;
    args::Args settings;
    settings.storage_path = (t.dir() / "missing").string();
    EXPECT_EQ(check_storage(settings, t.root()),
              Reply::json(200, "{\"path\":" + tavrolune::json_quote(settings.storage_path) +
                                   ",\"exists\":false,\"available_space\":null,\"total_space\":null}"));

    settings.system = true;
    t.write_default("recorder", "STORAGE=\n");
    EXPECT_EQ(check_storage(settings, t.root()),
              Reply::json(200, R"({"path":"","exists":false,"available_space":null,"total_space":null})"));

    fs::remove(t.dir() / "etc/default/recorder");
    tavrolune::log::Capture capture;
    EXPECT_EQ(check_storage(settings, t.root()),
              Reply::json(500, R"({"error":"Error reading storage directory from config"})"));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error,
                                 "Error reading storage directory from config: No such file or directory (os "
                                 "error 2)"));
}

// Storage holds a.mcap and sub/b.mcap. Links out.mcap and outdir point to an outside directory
// holding secret.mcap, and in.mcap points inside. The sibling storage2 shares storage's name as a
// prefix.
class InStorage : public ::testing::Test {
protected:
    InStorage() {
        fs::create_directories(storage / "sub");
        fs::create_directories(tmp.path() / "outside");
        fs::create_directories(tmp.path() / "storage2");
        tmp.write("storage/a.mcap", "A");
        tmp.write("storage/sub/b.mcap", "B");
        tmp.write("outside/secret.mcap", "S");
        tmp.write("storage2/c.mcap", "C");
        fs::create_symlink(tmp.path() / "outside/secret.mcap", storage / "out.mcap");
        fs::create_symlink(storage / "sub/b.mcap", storage / "in.mcap");
        fs::create_symlink(tmp.path() / "outside", storage / "outdir");
    }
    tavrolune_testing::TempDir tmp;
    // Declared after tmp, so tmp is built before this initialiser reads its path.
    fs::path storage = tmp.path() / "storage";
};

// resolve_in_storage follows links and dot-dots, then accepts only an existing path inside
// storage. The directory itself passes only when the third argument is true. Every refusal reports
// NotFound, and storage2 shows containment is tested by component, not string prefix.
TEST_F(InStorage, PathsResolveInsideOrAreRefused) {
    struct Case {
        std::string name;
        std::string path;
        bool directory_itself;
        std::optional<std::string> resolved;  // nothing: refused
    };
    const std::string s = storage.string();
    const Case cases[] = {
        {"a file", s + "/a.mcap", false, s + "/a.mcap"},
        {"a doubled slash", s + "//sub/b.mcap", false, s + "/sub/b.mcap"},
        {"dot dot back in", s + "/sub/../a.mcap", false, s + "/a.mcap"},
        {"a link inside", s + "/in.mcap", false, s + "/sub/b.mcap"},
        {"the directory itself", s, true, s},
        {"the directory itself, not allowed", s, false, std::nullopt},
        {"the directory via dot dot", s + "/sub/..", true, s},
        {"dot dot out", s + "/../outside/secret.mcap", false, std::nullopt},
        {"absolute elsewhere", "/etc/passwd", false, std::nullopt},
        {"a link out", s + "/out.mcap", false, std::nullopt},
        {"through a linked directory out", s + "/outdir/secret.mcap", false, std::nullopt},
        {"a sibling sharing the prefix", s + "2/c.mcap", false, std::nullopt},
        {"missing", s + "/none.mcap", false, std::nullopt},
        {"the parent", s + "/..", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_in_storage(s, c.path, c.directory_itself);
        ASSERT_EQ(resolved.has_value(), c.resolved.has_value());
        if (resolved) {
            EXPECT_EQ(resolved->path, *c.resolved);
        } else {
            EXPECT_EQ(resolved.error().kind, ErrorKind::NotFound);
        }
    }
}

// The working directory is restored before the ASSERT, so a failure cannot leave it changed for
// later tests.
TEST_F(InStorage, RelativeStorageResolvesAgainstTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    auto resolved = resolve_in_storage("storage", "storage/sub/b.mcap", false);
    fs::current_path(before);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, (storage / "sub/b.mcap").string());
}

// A directory on the way, or the file itself, replaced by a link after resolution makes the reopen
// fail instead of reaching outside.
TEST_F(InStorage, OpenRefusesALinkSwappedInAfterTheCheck) {
    auto resolved = resolve_in_storage(storage.string(), (storage / "sub/b.mcap").string(), false);
    ASSERT_TRUE(resolved);
    auto fd = open_in_storage(*resolved);
    ASSERT_TRUE(fd) << fd.error().to_string();
    char byte = 0;
    EXPECT_EQ(::read(fd->get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'B');

    // The directory on the way becomes a link to the outside, which holds a file of that name.
    tmp.write("outside/b.mcap", "S");
    fs::rename(storage / "sub", storage / "sub.old");
    fs::create_symlink(tmp.path() / "outside", storage / "sub");
    auto swapped = open_in_storage(*resolved);
    ASSERT_FALSE(swapped);
    EXPECT_THAT(swapped.error().os_error, AnyOf(ELOOP, ENOTDIR));  // O_PATH opens the link, not a directory

    // The file itself becomes a link.
    auto direct = resolve_in_storage(storage.string(), (storage / "a.mcap").string(), false);
    ASSERT_TRUE(direct);
    fs::remove(storage / "a.mcap");
    fs::create_symlink(tmp.path() / "outside/secret.mcap", storage / "a.mcap");
    auto linked = open_in_storage(*direct);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().os_error, ELOOP);
}

}  // namespace
}  // namespace tavrolune_websrv
