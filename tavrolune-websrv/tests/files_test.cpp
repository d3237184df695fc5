// The file responder: media types, disposition, conditional answers and byte ranges, from files
// opened for the answer and from what a document root keeps of them; and what it keeps.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>

#include "tavrolune-websrv/src/server/document_root.hpp"
#include "tavrolune-websrv/src/server/files.hpp"
#include "testing/src/testing.hpp"

namespace tavrolune_websrv::server {
namespace {

using tavrolune_testing::TempDir;

// Returns the whole body: the response's own body when it has no source, otherwise reads the
// source until a read gives zero bytes. A failed read fails the test and returns what was gathered
// so far. For example, ten bytes come back as reads of 4, 4 and 2, then 0.
std::string body_of(Response& r) {
    if (!r.source) return r.body;
    std::string out;
    std::vector<std::uint8_t> chunk(4);  // small reads: the region is read piece by piece
    while (true) {
        auto n = r.source->read(chunk);
        EXPECT_TRUE(n);
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
}

// Files are kept as soon as they are written, and the root's path is looked at every time.
constexpr DocumentRoot::Options kAtOnce{std::size_t{1} << 20, std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0)};

// How a file's answer is made: from the file opened for it, or from what a document root kept of it.
enum class Way : std::uint8_t { Opened, Kept };

// Each TEST_P below runs once for each Way, so every expectation must hold both for a freshly
// opened file and for a kept one.
class FileAnswer : public ::testing::TestWithParam<Way> {
protected:
    // Builds a GET (or the given method) with the given headers. For Opened, the file is opened
    // anew on each call. For Kept, the same request is made twice through the directory's root,
    // and the second answer is returned, so that it is served after the first has had the chance
    // to keep the file.
    Response answer(const std::filesystem::path& path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
        Request request;
        request.method = std::move(method);
        for (auto& [k, v] : headers) request.headers.add(k, v);
        if (GetParam() == Way::Opened) {
            auto file = NamedFile::open(path);
            EXPECT_TRUE(file) << file.error().to_string();
            return std::move(*file).respond(request);
        }
        // One root per parent directory, made on first use, so that later calls in the same test
        // reuse it and whatever it has kept.
        auto& root = roots_[path.parent_path()];
        if (!root) root = std::make_unique<DocumentRoot>(path.parent_path().string(), kAtOnce);
        const std::string name = path.filename().string();
        auto first = root->respond(name, request);  // keeps it
        EXPECT_TRUE(first) << first.error().to_string();
        auto kept = root->respond(name, request);
        EXPECT_TRUE(kept) << kept.error().to_string();
        // Shows that the root keeps at least one file by now, so with kAtOnce the second answer
        // can come from what it kept.
        EXPECT_GT(root->kept_files(), 0u);
        return std::move(*kept);
    }

private:
    // Lives for one test, so kept files never carry over between tests.
    std::map<std::filesystem::path, std::unique_ptr<DocumentRoot>> roots_;
};

// Names the instances so that each test reads, for example, as ".../Kept" or ".../Opened".
INSTANTIATE_TEST_SUITE_P(Ways, FileAnswer, ::testing::Values(Way::Opened, Way::Kept),
                         [](const auto& p) { return p.param == Way::Opened ? "Opened" : "Kept"; });

// media_type_for gives the bare type, matching the extension in any letter case, as "app.JS"
// shows. Unknown extensions, no extension and a trailing dot all fall back to
// application/octet-stream.
TEST(MediaType, ByExtensionInAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html"},
        {"app.JS", "text/javascript"},
        {"style.css", "text/css"},
        {"logo.png", "image/png"},
        {"data.json", "application/json"},
        {"x.wasm", "application/wasm"},
        {"clip.mp4", "video/mp4"},
        {"rec.mcap", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for(name), type) << name;
}

// The Content-Type adds charset=utf-8 only to text types, so JSON and PNG go without it.
// Octet-stream files are offered as attachments and everything else inline. A name holding a
// quote, a space or non-ASCII bytes is sent as filename* with percent escapes in uppercase hex.
TEST_P(FileAnswer, TypeDispositionTagAndDate) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* type;
        const char* disposition;
    };
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8", "inline; filename=\"index.html\""},
        {"app.js", "text/javascript; charset=utf-8", "inline; filename=\"app.js\""},
        {"pic.png", "image/png", "inline; filename=\"pic.png\""},
        {"data.json", "application/json", "inline; filename=\"data.json\""},
        {"blob.bin", "application/octet-stream", "attachment; filename=\"blob.bin\""},
        {"say \"hi\".txt", "text/plain; charset=utf-8", "inline; filename*=UTF-8''say%20%22hi%22.txt"},
        {"caf\xc3\xa9.html", "text/html; charset=utf-8", "inline; filename*=UTF-8''caf%C3%A9.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // dir.write returns the path of the file it wrote. Each file holds ten bytes, so the
        // length and body checks apply to every case.
        Response r = answer(dir.write(c.name, "0123456789"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("content-type"), c.type);
        EXPECT_EQ(r.headers.get("content-disposition"), c.disposition);
        EXPECT_EQ(r.headers.get("accept-ranges"), "bytes");
        ASSERT_TRUE(r.headers.get("etag"));
        // The tag is quoted and strong, not W/-prefixed.
        EXPECT_TRUE(r.headers.get("etag")->starts_with('"'));
        ASSERT_TRUE(r.headers.get("last-modified"));
        EXPECT_TRUE(parse_http_date(*r.headers.get("last-modified")));
        EXPECT_EQ(r.source->length(), 10u);
        EXPECT_EQ(body_of(r), "0123456789");
    }
}

TEST_P(FileAnswer, ConditionalRequests) {
    TempDir dir;
    const auto path = dir.write("page.html", "0123456789");
    // A modification time in the past, so that dates before and after it are easy to write.
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09T01:46:40Z
    // Flags 0 follow symlinks. Fixing the times makes Last-Modified a known string, which the date
    // cases below compare against.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // The tag is taken from a plain answer, so the cases can send it as it is, weak, or among
    // other tags.
    const std::string tag(*answer(path).headers.get("etag"));
    const std::string modified = "Sun, 09 Sep 2001 01:46:40 GMT";
    EXPECT_EQ(answer(path).headers.get("last-modified"), modified);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string method = "GET";
    };
    // If-None-Match compares weakly, so W/ plus the tag still matches, and "*" matches any tag.
    // When If-None-Match is present, it decides on its own, and the date is ignored. A date one
    // day before the modification counts as modified, and one not in HTTP form is ignored.
    // If-Match compares strongly, so a weak tag fails with 412.
    const Case cases[] = {
        {"same tag", {{"If-None-Match", tag}}, 304},
        {"tag among others, weak", {{"If-None-Match", "\"x\", W/" + tag}}, 304},
        {"any tag", {{"If-None-Match", "*"}}, 304},
        {"other tag", {{"If-None-Match", "\"other\""}}, 200},
        {"other tag wins over the date",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}},
         200},
        {"not modified since", {{"If-Modified-Since", modified}}, 304},
        {"modified since", {{"If-Modified-Since", "Sat, 08 Sep 2001 01:46:40 GMT"}}, 200},
        {"date not in the HTTP form", {{"If-Modified-Since", "2001-09-09"}}, 200},
        {"If-Match fails", {{"If-Match", "\"other\""}}, 412},
        {"If-Match holds", {{"If-Match", tag}}, 200},
        {"weak tag never matches If-Match", {{"If-Match", "W/" + tag}}, 412},
        {"unmodified since before", {{"If-Unmodified-Since", "Sat, 08 Sep 2001 01:46:40 GMT"}}, 412},
        {"HEAD with the same tag", {{"If-None-Match", tag}}, 304, "HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = answer(path, c.headers, c.method);
        EXPECT_EQ(r.status, c.status);
        // A 304 has no source to send but repeats the ETag, HEAD included.
        if (c.status == 304) {
            EXPECT_FALSE(r.source);
            EXPECT_EQ(r.headers.get("etag"), tag);
        }
    }
}

TEST_P(FileAnswer, SingleByteRanges) {
    TempDir dir;
    const auto path = dir.write("clip.mp4", "0123456789");
    const std::string tag(*answer(path).headers.get("etag"));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
        std::optional<std::string> content_range;
    };
    const Case cases[] = {
        {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
        {"from an offset", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {"last bytes", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
        {"more last bytes than there are", {{"Range", "bytes=-50"}}, 206, "0123456789", "bytes 0-9/10"},
        {"end past the file", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
        {"start past the file", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
        {"zero last bytes", {{"Range", "bytes=-0"}}, 416, "", "bytes */10"},
        {"several ranges: whole file", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", std::nullopt},
        {"other unit", {{"Range", "items=0-1"}}, 200, "0123456789", std::nullopt},
        {"backwards", {{"Range", "bytes=5-2"}}, 200, "0123456789", std::nullopt},
        {"If-Range of this copy", {{"Range", "bytes=0-0"}, {"If-Range", tag}}, 206, "0", "bytes 0-0/10"},
        {"If-Range of another copy",
         {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}},
         200,
         "0123456789",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = answer(path, c.headers);
        EXPECT_EQ(r.status, c.status);
        // A 416 has nothing to read, so body_of gives an empty string for it.
        EXPECT_EQ(body_of(r), c.body);
        EXPECT_EQ(r.headers.get("content-range"), c.content_range);
    }
    // An empty file has no byte to range over.
    EXPECT_EQ(answer(dir.write("empty.txt", ""), {{"Range", "bytes=0-"}}).status, 416);
}

// The FIFO has no writer, so a blocking open for reading would hang the test. A missing file maps
// to 404, while a directory or a FIFO maps to 500.
TEST(NamedFile, OpenRefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        int err;
        int status;
    };
    const Case cases[] = {{"missing", ENOENT, 404}, {"sub", EISDIR, 500}, {"fifo", EINVAL, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = NamedFile::open(dir / c.name);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().os_error, c.err);
        // The status is taken from the errno, and the body is that errno's text.
        Response r = io_error_response(file.error());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, tavrolune::os_error_text(c.err));
    }
    // The text has the form of the system's message followed by "(os error N)".
    EXPECT_EQ(tavrolune::os_error_text(ENOENT), "No such file or directory (os error 2)");
    // EACCES, permission denied, answers 403.
    EXPECT_EQ(io_error_response(tavrolune::os_error("open", EACCES)).status, 403);
}

// Folds success and failure into one string, so the steps can expect either one as a single value.
std::string kept_body(DocumentRoot& root, const std::string& name) {
    Request request;
    request.method = "GET";
    auto r = root.respond(name, request);
    if (!r) return "error " + std::to_string(r.error().os_error);
    return body_of(*r);
}

// A kept file is answered from what was kept only while its path names it unchanged: a changed,
// replaced or removed file is looked at again, and what is not kept is answered as before.
TEST(DocumentRoot, KeepsAFileOnlyWhileItsPathNamesItUnchanged) {
    // Holds a file outside the root, for the step where a symlink points out of it.
    TempDir outside;
    outside.write("secret.txt", "secret");
    TempDir dir;
    // With kAtOnce, a file is kept on its first answer even though it was just written.
    DocumentRoot root(dir.path().string(), kAtOnce);
    dir.write("a.txt", "one");
    EXPECT_EQ(kept_body(root, "a.txt"), "one");
    EXPECT_EQ(root.kept_files(), 1u);
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string body;
    };
    const Step steps[] = {
        {"rewritten", [&] { dir.write("a.txt", "three"); }, "three"},
        {"replaced by a link out of the root",
         [&] {
             std::filesystem::remove(dir / "a.txt");
             std::filesystem::create_symlink(outside / "secret.txt", dir / "a.txt");
         },
         "error " + std::to_string(ENOENT)},
        {"replaced by a directory",
         [&] {
             std::filesystem::remove(dir / "a.txt");
             std::filesystem::create_directory(dir / "a.txt");
         },
         "error " + std::to_string(EISDIR)},
        {"a file again", [&] { std::filesystem::remove(dir / "a.txt"), dir.write("a.txt", "four!"); },
         "four!"},
        {"removed", [&] { std::filesystem::remove(dir / "a.txt"); }, "error " + std::to_string(ENOENT)},
    };
    // Each step is answered twice. The first answer must see the change, and the second must give
    // the same result again, whether from what was kept or as the same error.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(kept_body(root, "a.txt"), step.body);
        EXPECT_EQ(kept_body(root, "a.txt"), step.body);
    }
    // Too large to keep: answered from the open file, its bytes read as it is sent.
    dir.write("large.bin", std::string(DocumentRoot::kLargestKept + 1, 'x'));
    Request request;
    request.method = "GET";
    // One byte over kLargestKept, so this is the smallest file that is not kept.
    auto large = root.respond("large.bin", request);
    ASSERT_TRUE(large);
    EXPECT_FALSE(large->source->in_memory());
    EXPECT_EQ(body_of(*large).size(), DocumentRoot::kLargestKept + 1);
    // The count is 0 because a.txt was removed in the last step and large.bin was not kept.
    EXPECT_EQ(root.kept_files(), 0u);
    // A file that has just changed is not kept, since its times might not show the next change.
    DocumentRoot settling(dir.path().string());
    dir.write("new.txt", "new");
    EXPECT_EQ(kept_body(settling, "new.txt"), "new");
    EXPECT_EQ(settling.kept_files(), 0u);
}

// A root whose path comes to name another directory is followed, and what was kept beneath the
// old one is let go.
TEST(DocumentRoot, FollowsItsPathToAnotherDirectory) {
    TempDir top;
    std::filesystem::create_directory(top / "www");
    top.write("www/index.html", "old");
    DocumentRoot root((top / "www").string(), kAtOnce);
    // The root is looked up again on each request (kAtOnce), so the renames below take effect on
    // the very next answer.
    EXPECT_TRUE(root.is_directory());
    EXPECT_EQ(kept_body(root, "index.html"), "old");
    // The old directory moves away and a new one takes its path, so the answer must come from the
    // new index.html, not from the kept "old".
    std::filesystem::rename(top / "www", top / "www.old");
    std::filesystem::create_directory(top / "www");
    top.write("www/index.html", "new");
    EXPECT_EQ(kept_body(root, "index.html"), "new");
    std::filesystem::remove_all(top / "www");
    // The path now names a regular file: lookups beneath it answer ENOENT, and everything kept is
    // dropped.
    top.write("www", "a single file");
    EXPECT_FALSE(root.is_directory());
    EXPECT_EQ(kept_body(root, "index.html"), "error " + std::to_string(ENOENT));
    EXPECT_EQ(root.kept_files(), 0u);
}

// Answers sent from open files are bounded all together by a quarter of the descriptors the
// process may open: one past the bound answers 503 and leaves no descriptor open, and a place
// comes back when an answer is done. Kept files need no place.
TEST(FileAnswers, FromOpenFilesAreBoundedByTheDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered, so it can be put back at the end.
    low.rlim_cur = 128;  // a bound of 32
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TempDir dir;
    // Too large to keep, so every answer holds an open file and takes a place.
    const auto path = dir.write("large.bin", std::string(DocumentRoot::kLargestKept + 1, 'x'));
    dir.write("small.txt", "small");
    DocumentRoot root(dir.path().string(), kAtOnce);
    Request request;
    request.method = "GET";
    std::vector<Response> held;
    // Each held response keeps its file open. The loop stops at the first answer that is not 200,
    // and the cap of 64 ends it even if no bound applied.
    while (held.size() < 64) {
        auto r = root.respond("large.bin", request);
        ASSERT_TRUE(r);
        if (r->status != 200) break;
        held.push_back(std::move(*r));
    }
    EXPECT_EQ(held.size(), 32u);
    // The count is process-wide, so it matches only while no other test holds open-file answers.
    EXPECT_EQ(open_file_answers(), 32u);
    auto refused = root.respond("large.bin", request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->headers.get("retry-after"), "1");
    // A kept file is answered while every place is taken.
    EXPECT_EQ(kept_body(root, "small.txt"), "small");
    // Dropping one answer closes its file and frees one place, so the next large answer is 200
    // again.
    held.pop_back();
    auto again = root.respond("large.bin", request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    // The answers are released before the old limit is restored.
    held.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(IoErrorResponse, ErrorWithoutErrnoAnswersItsOwnText) {
    // Not "Success (os error 0)": the OS reported nothing.
    const Response r = io_error_response(tavrolune::Error{tavrolune::ErrorKind::Io, "recording ended early"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "recording ended early");
    // Context added on the way up keeps the errno that sets the status.
    const Response missing = io_error_response(tavrolune::os_error("open", ENOENT).context("serve page"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrolune_websrv::server
