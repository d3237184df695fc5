/*
 * Builds the JSON list of MCAP recordings in the storage directory, and checks and carries out
 * downloads and deletions. recording_list opens the directory and hands each entry to
 * inspect_mcap_file, which reads name, size and birth time with statx and then the summary
 * statistics through read_topics; list_json joins the entries through recording_info_json. A
 * download takes two steps in order: check_download validates the name and path, then
 * open_download reopens the file through open_in_storage and fixes the size that
 * DownloadFile::read never goes past. A deletion resolves its target with delete_target and
 * removes it by running rm as superuser.
 */
#include "tavrolune-websrv/src/recordings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/mapping.hpp"
#include "tavrolune-core/src/service_manager.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-mcap/src/reader.hpp"
#include "tavrolune-websrv/src/server/files.hpp"

namespace tavrolune_websrv {

using tavrolune::Error;
using tavrolune::ErrorKind;
using tavrolune::Result;

namespace {

// Nanoseconds per second: turns MCAP nanosecond timestamps into seconds and bounds a valid statx
// nanosecond field.
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Formats seconds since 1970 in the process's local time zone; strftime returns how many
// characters it wrote (19 for a four-digit year), and that count sizes the string.
std::string local_time_text(std::int64_t seconds) {
    const auto t = static_cast<time_t>(seconds);
    struct tm local {};
    ::localtime_r(&t, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

// One log line of a recording's statistics, for debug output only; channel counts become "{id:
// count, ...}" in the order the container iterates, e.g. {1: 300, 2: 10}.
std::string statistics_form(const tavrolune_mcap::Statistics& s) {
    std::vector<std::string> counts;
    for (const auto& [id, count] : s.channel_message_counts)
        counts.push_back(std::to_string(id) + ": " + std::to_string(count));
    std::string map = "{";
    for (std::size_t i = 0; i < counts.size(); ++i) map += (i > 0 ? ", " : "") + counts[i];
    map += "}";
    return tavrolune::RecordForm("Statistics")
        .number("message_count", s.message_count)
        .number("schema_count", std::uint64_t{s.schema_count})
        .number("channel_count", std::uint64_t{s.channel_count})
        .number("attachment_count", std::uint64_t{s.attachment_count})
        .number("metadata_count", std::uint64_t{s.metadata_count})
        .number("chunk_count", std::uint64_t{s.chunk_count})
        .number("message_start_time", s.message_start_time)
        .number("message_end_time", s.message_end_time)
        .field("channel_message_counts", map)
        .str();
}

// The topics of a finished recording and their mean length; nothing to add for a file that is
// not one (the entry is still listed).
void read_topics(const std::string& path, RecordingInfo& info) {
    // Without waiting, so that a FIFO named like a recording cannot hold the listing.
    tavrolune::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    // A file that cannot be opened stays listed, without topics.
    if (!fd) return;
    struct stat st {};
    // Only a non-empty regular file goes on to be mapped: a folder, device or FIFO ends here, and
    // a zero size leaves nothing to map.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    auto mapping = tavrolune::Mapping::map_file(fd.get());
    if (!mapping) return;
    // The descriptor is no longer needed once the file is mapped, so it is closed before the
    // summary is parsed.
    fd.reset();
    auto summary = tavrolune_mcap::read_summary({mapping->data(), mapping->size()});
    if (!summary || !*summary) return;  // not finished, not MCAP, or no summary section
    // A summary without a statistics record is logged as an error, but the entry is still listed
    // with no topics.
    if (!(*summary)->statistics) {
        tavrolune::log::error(kLogTarget, "No statistics available.");
        return;
    }
    const tavrolune_mcap::Statistics& stats = *(*summary)->statistics;
    tavrolune::log::debug(kLogTarget, "Statistics: {}", statistics_form(stats));
    // Both times become doubles before they are subtracted.
    const double duration =
        (static_cast<double>(stats.message_end_time) - static_cast<double>(stats.message_start_time)) /
        static_cast<double>(kNanosPerSecond);
    // Example: start 1,000,000,000 ns and end 11,000,000,000 ns give a duration of 10 s; a channel
    // with 300 messages gets 30 fps, and one absent from the counts gets 0 messages and 0 fps. A
    // zero or negative duration gives every topic 0 fps.
    double sum = 0;
    std::size_t channels = 0;
    for (const auto& [id, channel] : (*summary)->channels) {
        const auto count = stats.channel_message_counts.find(id);
        const std::uint64_t c = count == stats.channel_message_counts.end() ? 0 : count->second;
        const double rate = duration > 0 ? static_cast<double>(c) / duration : 0.0;
        // Topics are keyed by name, so channels that share a topic leave only the last one's
        // figures, yet each channel is still counted in the sum.
        info.topics[channel->topic] = TopicStats{c, rate, duration};
        sum += duration;
        ++channels;
    }
    // Every channel adds the same duration, so the mean equals the file's duration whenever there
    // is a channel, and is 0 when there is none.
    info.average_video_length = channels > 0 ? sum / static_cast<double>(channels) : 0.0;
}

// Example: an empty list gives {"dir_name":"/data","files":null,"message":"No MCAP files
// found","topics":null}; otherwise files is an array of the entries in the given order and message
// is null.
std::string list_json(const std::string& directory, const std::vector<RecordingInfo>& files) {
    std::string out = "{\"dir_name\":" + tavrolune::json_quote(directory) + ",\"files\":";
    if (files.empty()) return out + R"(null,"message":"No MCAP files found","topics":null})";
    out += '[';
    for (std::size_t i = 0; i < files.size(); ++i) out += (i > 0 ? "," : "") + recording_info_json(files[i]);
    return out + R"(],"message":null,"topics":null})";
}

// No byte of the request is sent back.
Reply not_found() { return Reply::text(404, "File not found"); }

// Maps the kind of the open error to a status (NotFound 404, PermissionDenied 403, anything else
// 500), with the system's text as the body.
Reply open_error(const Error& error) {
    const int status = error.kind == ErrorKind::NotFound           ? 404
                       : error.kind == ErrorKind::PermissionDenied ? 403
                                                                   : 500;
    return Reply::text(status, tavrolune::os_error_text(error));
}

}  // namespace

// topics.size() > 1 tells whether an entry already follows the opening brace, so commas go only
// between entries; the brace that closes the topics object is the first character of the literal
// after them.
std::string recording_info_json(const RecordingInfo& info) {
    std::string topics = "{";
    for (const auto& [topic, stats] : info.topics) {
        topics += (topics.size() > 1 ? "," : "") + tavrolune::json_quote(topic) +
                  ":{\"message_count\":" + std::to_string(stats.message_count) +
                  ",\"average_fps\":" + json_number(stats.average_fps) +
                  ",\"video_length\":" + json_number(stats.video_length) + "}";
    }
    return "{\"name\":" + tavrolune::json_quote(info.name) + ",\"size\":" + std::to_string(info.size) +
           ",\"created\":" + tavrolune::json_quote(info.created) + ",\"topics\":" + topics +
           "},\"average_video_length\":" + json_number(info.average_video_length) + "}";
}

std::optional<RecordingInfo> inspect_mcap_file(const std::string& dir_path, int dir_fd,
                                               std::string_view name) {
    const std::string path = join_path(dir_path, name);
    // This extension test is case-sensitive, so a name ending in ".MCAP" is left out of the list,
    // even though is_recording_name accepts it for a download.
    if (path_extension(path) != "mcap") return std::nullopt;
    struct statx stx {};
    const std::string entry(name);
    // statx works relative to the open directory and does not follow a link, so a link's own size
    // and birth time are what is read.
    if (::statx(dir_fd, entry.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_BTIME, &stx) != 0)
        return std::nullopt;
    // Without a birth time in the returned mask there is no creation date to show; a negative
    // second or an out-of-range nanosecond value is refused as well.
    if ((stx.stx_mask & STATX_BTIME) == 0 || stx.stx_btime.tv_nsec >= kNanosPerSecond ||
        stx.stx_btime.tv_sec < 0)
        return std::nullopt;
    if (!tavrolune::is_valid_utf8(path)) return std::nullopt;
    RecordingInfo info;
    info.name = entry;
    // Size in whole mebibytes, rounded down: 3,145,727 bytes give 2.
    info.size = stx.stx_size >> 20;
    info.created = local_time_text(stx.stx_btime.tv_sec);
    // read_topics adds topics only for a finished recording; the entry is returned either way.
    read_topics(path, info);
    return info;
}

std::string recording_list_reply(const args::Args& settings, const SystemRoot& root,
                                 std::string_view message) {
    // The message is escaped only for the log; its content changes nothing in the answer.
    tavrolune::log::debug(kLogTarget, "Received message: {}", tavrolune::escape_controls(message));
    return recording_list(settings, root);
}

std::string recording_list(const args::Args& settings, const SystemRoot& root) {
    auto directory = storage_directory(settings, root);
    // A storage directory that cannot be worked out from the settings gives an error object
    // instead of a list.
    if (!directory) {
        tavrolune::log::error(kLogTarget, "Error reading directory from config: {}",
                              tavrolune::os_error_text(directory.error()));
        return R"({"error":"Error reading directory from config"})";
    }
    tavrolune::log::debug(kLogTarget, "Listing files in directory: {}", *directory);
    const int fd = ::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto close_dir = [](DIR* d) { ::closedir(d); };
    // After fdopendir succeeds, the DIR owns the descriptor and closedir closes it; when fdopendir
    // fails the descriptor is still the caller's, so it is closed by hand below.
    std::unique_ptr<DIR, decltype(close_dir)> dir{fd >= 0 ? ::fdopendir(fd) : nullptr, close_dir};
    if (!dir) {
        // errno is saved before close can change it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        tavrolune::log::debug(kLogTarget, "Directory not found: {}", tavrolune::os_error_text(err));
        // A directory that is missing or cannot be opened is answered as an empty list, not as an
        // error.
        return list_json(*directory, {});
    }
    std::vector<RecordingInfo> files;
    // A read that fails part-way ends the listing with what was found so far.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The directory's own descriptor lets each entry be looked at relative to the folder being
        // read.
        if (auto info = inspect_mcap_file(*directory, ::dirfd(dir.get()), name))
            files.push_back(std::move(*info));
    }
    return list_json(*directory, files);
}

Result<std::size_t> DownloadFile::read(std::span<std::uint8_t> buffer) {
    // Example: a 100,000-byte file has 34,464 bytes left after one full piece, so want is the
    // smallest of that, the buffer size and 65,536.
    const std::uint64_t left = size_ - sent_;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({left, buffer.size(), kChunkSize}));
    // Returns zero at the announced end, or for an empty buffer, without calling read.
    if (want == 0) return std::size_t{0};
    // A read interrupted by a signal is retried; a short read is returned as it is, and the caller
    // asks again.
    const ssize_t n = tavrolune::retry_on_eintr([&] { return ::read(fd_.get(), buffer.data(), want); });
    if (n < 0) return tavrolune::last_os_error("read recording");
    // End of file before size_ bytes means the file shrank after it was opened; failing here keeps
    // the response from looking complete.
    if (n == 0)
        return Error{ErrorKind::Io, "recording ended after " + std::to_string(sent_) + " of " +
                                        std::to_string(size_) + " bytes"};
    // No more than the bytes left are ever requested, so sent_ never exceeds size_.
    sent_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

bool is_recording_name(std::string_view path) noexcept {
    const auto extension = path_extension(path);
    // Exactly four characters are compared without case: "a.MCAP" matches, while "a.mcapx" and
    // "a.mca" do not.
    return extension && extension->size() == 4 && ::strncasecmp(extension->data(), "mcap", 4) == 0;
}

Result<StoragePath, Reply> check_download(const args::Args& settings, const SystemRoot& root,
                                          const std::string& requested) {
    // The name is checked before any file-system call, so a wrong extension gets 403 whatever
    // exists on disk.
    if (!is_recording_name(requested))
        return Reply::text(403, "Invalid file extension. Only .mcap files are allowed.");
    auto storage = storage_directory(settings, root);
    // Every later failure gives the same 404, so a reply does not tell a missing storage directory
    // apart from a path outside it or a non-regular file.
    if (!storage) return not_found();
    auto resolved = resolve_in_storage(*storage, requested, false);
    if (!resolved) return not_found();
    struct stat st {};
    // stat follows links, so a link to a regular file passes here; open_download then reopens the
    // file through open_in_storage.
    if (::stat(resolved->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
    return std::move(*resolved);
}

Result<DownloadFile, Reply> open_download(const StoragePath& path) {
    auto fd = open_in_storage(path);
    if (!fd) return open_error(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return open_error(tavrolune::last_os_error("stat ", path.path));
    }
    // The path was checked to be a regular file; what was opened must be one too.
    if (!S_ISREG(st.st_mode)) return open_error(tavrolune::os_error("open " + path.path, EINVAL));
    // The size fixed here is the limit that DownloadFile::read keeps to.
    return DownloadFile(std::move(*fd), static_cast<std::uint64_t>(st.st_size));
}

std::optional<std::string> delete_target(const std::string& storage, const std::string& directory,
                                         const std::string& file) {
    // Both name tests come first: a name that is not plain or not a recording is refused without
    // touching the disk.
    if (!is_plain_file_name(file) || !is_recording_name(file)) return std::nullopt;
    // Here the directory, not the file, is resolved within storage.
    auto resolved = resolve_in_storage(storage, directory, true);
    if (!resolved) return std::nullopt;
    std::string path = join_path(resolved->path, file);
    // Only a recording goes: a regular file itself, never a link, a folder or anything else.
    struct stat st {};
    // lstat looks at the entry itself, so a link to a recording is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

Reply delete_recording(ControlState& state, const args::Args& settings, const std::string& file,
                       const std::string& directory) {
    // A missing storage directory, a refused target and a missing file all get the same bare 404.
    Reply not_there = Reply::bare(404, "File not found");
    auto storage = storage_directory(settings, state.root);
    if (!storage) return not_there;
    tavrolune::log::debug(kLogTarget, "Attempting to delete file: {}",
                          tavrolune::escape_controls(directory + "/" + file));
    const auto path = delete_target(*storage, directory, file);
    if (!path) return not_there;
    // The path from delete_target is passed after "--", so rm cannot read it as an option.
    const tavrolune::process::Command command =
        control_command(state, tavrolune::service_manager::as_superuser({"rm", {"-rf", "--", *path}}));
    tavrolune::log::debug(kLogTarget, "Command: {}", tavrolune::escape_controls(command_line_form(command)));
    auto ran = tavrolune::process::status(command);
    // Two failures are told apart, the command could not be run at all or it ran and exited
    // unsuccessfully, and both answer 500.
    if (!ran) {
        const std::string text = "Failed to run rm -rf: " + tavrolune::os_error_text(ran.error());
        tavrolune::log::error(kLogTarget, "{}", text);
        return Reply::bare(500, text);
    }
    if (!tavrolune::process::succeeded(*ran)) {
        const std::string text = "Failed to delete file: " + exit_status_text(*ran);
        tavrolune::log::error(kLogTarget, "{}", text);
        return Reply::bare(500, text);
    }
    tavrolune::log::info(kLogTarget, "File deleted successfully");
    return Reply::json(200, R"({"message":"File deleted successfully","status":"removed"})");
}

}  // namespace tavrolune_websrv
