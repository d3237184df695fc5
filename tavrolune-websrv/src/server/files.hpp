#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/server/http.hpp"

// The file responder: a file's bytes as an HTTP answer, with its media type, disposition, entity
// tag and modification date, conditional answers (304, 412) and single byte ranges (206, 416).
namespace tavrolune_websrv::server {

// The media type for a file name, by its extension (any case): "text/html" for .html,
// "application/octet-stream" for one not in the table.
std::string_view media_type_for(std::string_view file_name) noexcept;

// What the answers for one version of a file are made of, taken from its status once: its
// name (the last component of its path, for the type and the disposition), size, modification
// time, entity tag and date.
struct FileFacts {
    FileFacts(std::string file_name, const struct stat& st);
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::string etag;
    std::string last_modified;
};

// The body of a file answer: `length` bytes from `first`; nothing when it cannot be made now.
using FileBody = std::function<std::unique_ptr<BodySource>(std::uint64_t first, std::uint64_t length)>;

// The answer to a GET or HEAD for a file: 200 with the whole file, 206 with one range, 304 when
// the client's copy is current, 412 when a precondition fails, 416 for a range past the end. Text
// types are marked "; charset=utf-8"; text, images, audio, video, JavaScript, JSON and
// WebAssembly are shown inline, other types are attachments. `body` is asked for the bytes of a
// 200 or 206 only; a 503 answers when it has none to give.
Response file_answer(const FileFacts& facts, const Request& request, const FileBody& body);

// A regular file opened for answering.
class NamedFile {
public:
    // The file, opened for reading. An error carries the errno (os_error): NotFound,
    // PermissionDenied, or another kind; a directory is EISDIR, anything else that is not a
    // regular file EINVAL. Never waits on a FIFO or device.
    static tavrolune::Result<NamedFile> open(const std::filesystem::path& path);
    // The same for `relative` beneath the directory `root` (a descriptor): neither ".." nor a
    // symbolic link may lead out of it, and no absolute link is followed at all: such a path is
    // not found (ENOENT).
    static tavrolune::Result<NamedFile> open_beneath(int root, const std::string& relative);

    // The file's answer (file_answer), its body read from the open file. The descriptor stays
    // open while the body is sent: such answers are bounded all connections together (a quarter
    // of the descriptors the process may open), and one past the bound answers 503.
    Response respond(const Request& request) &&;

    const struct stat& status() const noexcept { return stat_; }
    int fd() const noexcept { return fd_.get(); }
    const std::string& name() const noexcept { return name_; }

private:
    NamedFile(tavrolune::UniqueFd fd, std::string name, const struct stat& st)
        : fd_(std::move(fd)), name_(std::move(name)), stat_(st) {}
    static tavrolune::Result<NamedFile> checked(tavrolune::UniqueFd fd, const std::string& path);
    tavrolune::UniqueFd fd_;
    std::string name_;     // the last component of the path
    struct stat stat_ {};  // taken once, when opened
};

// Answers being sent from open files now, all connections together.
std::size_t open_file_answers() noexcept;

// The answer for a failed file operation: 404 for a missing file, 403 for a refused one, 500
// for anything else; the plain-text body is the system's text and number ("No such file or
// directory (os error 2)"), or the error's own text when the OS did not report it.
Response io_error_response(const tavrolune::Error& error);

}  // namespace tavrolune_websrv::server
