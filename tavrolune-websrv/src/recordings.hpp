#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/commands.hpp"
#include "tavrolune-websrv/src/control_support.hpp"
#include "tavrolune-websrv/src/storage.hpp"

// The recordings of the storage directory: what each holds, the list the browser sees, and the
// checks and file behind a download or a deletion.
namespace tavrolune_websrv {

struct TopicStats {
    std::uint64_t message_count = 0;
    double average_fps = 0;
    double video_length = 0;  // seconds, the same for every topic of a file
};

struct RecordingInfo {
    std::string name;
    std::uint64_t size = 0;  // whole mebibytes, rounded down
    std::string created;     // local time, "%Y-%m-%d %H:%M:%S"
    std::map<std::string, TopicStats> topics;
    double average_video_length = 0;
};

// {"name":..,"size":..,"created":..,"topics":{..},"average_video_length":..}
std::string recording_info_json(const RecordingInfo& info);

// One entry of the open directory `dir_fd` (whose path is `dir_path`) as the list shows it, or
// nothing when it is not listed: a name not ending in ".mcap", no metadata, no birth time or one
// before 1970, a path that is not UTF-8. Only the file's summary is read; a file that is not a
// finished recording (still being written, empty, not MCAP, a directory) is listed without topics.
std::optional<RecordingInfo> inspect_mcap_file(const std::string& dir_path, int dir_fd,
                                               std::string_view name);

// The answer to one text message on the recording-list WebSocket: the JSON list of the storage
// directory's recordings, in the directory's own order. The message is only logged.
std::string recording_list_reply(const args::Args& settings, const SystemRoot& root,
                                 std::string_view message);
// The same list, without the message.
std::string recording_list(const args::Args& settings, const SystemRoot& root);

// A recording opened for download: read in pieces of at most 64 KiB, never past the size it had
// when it was opened. A file that ends sooner fails the read, so that the response is cut short
// instead of completed.
class DownloadFile {
public:
    static constexpr std::size_t kChunkSize = 65536;

    std::uint64_t size() const noexcept { return size_; }
    // The next bytes into `buffer` (at most kChunkSize of them); 0 at the announced end.
    tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer);

private:
    friend tavrolune::Result<DownloadFile, Reply> open_download(const StoragePath& path);
    DownloadFile(tavrolune::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    tavrolune::UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t sent_ = 0;
};

// The checks of GET /download/{file}: the extension must be mcap in any letter case (403
// otherwise, before the file system is touched), and the path a regular file inside the storage
// directory (404 "File <path> not found" otherwise, naming the path as requested).
tavrolune::Result<StoragePath, Reply> check_download(const args::Args& settings, const SystemRoot& root,
                                                     const std::string& requested);
// Opens a checked download without following a link swapped in since the check; the error's
// kind chooses 404, 403 or 500 with the system's text.
tavrolune::Result<DownloadFile, Reply> open_download(const StoragePath& path);

// Whether a name is that of a recording: its extension is mcap, in any letter case.
bool is_recording_name(std::string_view path) noexcept;

// The path POST /delete removes: `file` a plain recording name in `directory`, which must be the
// storage directory or lie inside it, and a regular file of that name must be there (not a link,
// a folder or anything else). The directory in canonical form, "/", the file name; nothing when
// the request is refused.
std::optional<std::string> delete_target(const std::string& storage, const std::string& directory,
                                         const std::string& file);

// POST /delete with DeleteParams { file, directory, url?, jwt?, topic? }: removes the recording
// through "sudo" "rm" "-rf" "--" <path>. The optional members are not used.
Reply delete_recording(ControlState& state, const args::Args& settings, const std::string& file,
                       const std::string& directory);

}  // namespace tavrolune_websrv
