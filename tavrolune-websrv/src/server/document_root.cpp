/*
 * Serves files from a directory whose descriptor is reopened when its path comes to name another
 * directory, and keeps small, unchanged files in memory. respond holds the mutex, lets
 * look_at_root revalidate the root, and then answers from kept_ when one fstatat still matches the
 * stored Identity. Otherwise it opens the file beneath the root. A small file is read whole and
 * confirmed unchanged by a second fstat before its bytes back a MemoryRegion, while a large one
 * streams from its descriptor. kept_bytes_ is the sum of cost() over kept_, so each insert and
 * erase adjusts it.
 */
#include "tavrolune-websrv/src/server/document_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tavrolune_websrv::server {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nanoseconds(const struct timespec& t) {
    // Folds a timespec into one signed count of nanoseconds: 1 s and 500 ns give 1000000500. The
    // result feeds both the Identity times and the settle check against wall-clock time.
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Part of bytes that never change.
class MemoryRegion final : public BodySource {
public:
    MemoryRegion(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::uint64_t first,
                 std::uint64_t length)
        : bytes_(std::move(bytes)),
          at_(static_cast<std::size_t>(first)),
          end_(static_cast<std::size_t>(first + length)),
          first_(at_) {}
    std::optional<std::uint64_t> length() const override { return end_ - first_; }
    tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // Copies at most what is left from at_. Once at_ reaches end_, each read returns 0, which
        // ends the body.
        const std::size_t n = std::min(buffer.size(), end_ - at_);
        if (n > 0) std::memcpy(buffer.data(), bytes_->data() + at_, n);
        at_ += n;
        return n;
    }
    std::optional<std::span<const std::uint8_t>> in_memory() const override {
        // Offers the whole range from first_, however far read() has moved at_.
        return std::span<const std::uint8_t>(bytes_->data() + first_, end_ - first_);
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::size_t at_;
    std::size_t end_;
    std::size_t first_;
};

Response kept_answer(const FileFacts& facts, const std::shared_ptr<const std::vector<std::uint8_t>>& bytes,
                     const Request& request) {
    return file_answer(facts, request, [&bytes](std::uint64_t first, std::uint64_t length) {
        return std::make_unique<MemoryRegion>(bytes, first, length);
    });
}

// The whole file, read from its start; nothing when it is not `size` bytes long any more.
std::shared_ptr<const std::vector<std::uint8_t>> read_all(int fd, std::size_t size) {
    // The vector is sized up front and filled by pread at explicit offsets, so the descriptor's
    // file position is neither used nor moved.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    std::size_t have = 0;
    while (have < size) {
        const ssize_t n = tavrolune::retry_on_eintr(
            [&] { return ::pread(fd, bytes->data() + have, size - have, static_cast<off_t>(have)); });
        // A zero means the file shrank below `size`. Both that and an error give nullptr, and the
        // caller then answers from the open file.
        if (n <= 0) return nullptr;
        have += static_cast<std::size_t>(n);
    }
    std::uint8_t more = 0;
    // Reading one byte at offset `size` must hit end of file. A byte there, or an error, means the
    // file grew, and the copy is refused.
    if (::pread(fd, &more, 1, static_cast<off_t>(size)) != 0) return nullptr;
    return bytes;
}

}  // namespace

DocumentRoot::Identity DocumentRoot::identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint32_t>(st.st_mode),
            static_cast<std::uint64_t>(st.st_size),
            nanoseconds(st.st_mtim),
            nanoseconds(st.st_ctim)};
}

void DocumentRoot::look_at_root() {
    const auto now = Clock::now();
    // The root path is stat'ed at most once per look_at_root_again, which is 1 s by default. The
    // first call always looks, because looked_ starts false.
    if (looked_ && now - looked_at_ < options_.look_at_root_again) return;
    looked_ = true;
    looked_at_ = now;
    struct stat st {};
    const bool directory = ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const Identity identity = directory ? identity_of(st) : Identity{};
    // Device and inode alone decide sameness, so a root directory whose entries change but which
    // stays the same directory keeps its descriptor and its kept files.
    if (root_ && directory && identity.dev == root_identity_.dev && identity.ino == root_identity_.ino)
        return;
    // Every other outcome (path gone, no longer a directory, or a different directory) drops all
    // kept files, because they were validated under the old root.
    kept_.clear();
    kept_bytes_ = 0;
    root_.reset();
    if (!directory) return;
    root_ = tavrolune::UniqueFd{::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    struct stat opened {};
    if (root_ && ::fstat(root_.get(), &opened) == 0) {
        // The identity comes from the opened descriptor, not from the earlier stat, so it
        // describes the directory actually held even if the path changed between the two calls.
        root_identity_ = identity_of(opened);
    } else {
        root_.reset();
    }
}

bool DocumentRoot::is_directory() {
    std::lock_guard lock(mutex_);
    look_at_root();
    return static_cast<bool>(root_);
}

tavrolune::Result<Response> DocumentRoot::respond(const std::string& relative, const Request& request) {
    std::lock_guard lock(mutex_);
    look_at_root();
    if (!root_) return tavrolune::os_error("open " + relative, ENOENT);
    if (const auto found = kept_.find(relative); found != kept_.end()) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW stats the path itself. Any difference in the Identity, or a failed
        // stat, evicts the entry and falls through to a fresh open.
        if (::fstatat(root_.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            identity_of(st) == found->second.identity)
            return kept_answer(found->second.facts, found->second.bytes, request);
        // Subtracts the same cost() that was added on insert, keeping kept_bytes_ equal to the sum
        // over the map.
        kept_bytes_ -= cost(relative, found->second.bytes->size());
        kept_.erase(found);
    }
    TAVROLUNE_TRY(NamedFile file, NamedFile::open_beneath(root_.get(), relative));
    const struct stat& st = file.status();
    const auto size = static_cast<std::size_t>(st.st_size);
    // Files over 64 KiB stream from the open descriptor and are never kept.
    if (size > kLargestKept) return std::move(file).respond(request);
    // A small file is read whole now, kept or not, so that its answer holds no descriptor.
    auto bytes = read_all(file.fd(), size);
    struct stat after {};
    // If the read came up short or the status changed during it, the bytes may be torn, so the
    // descriptor serves the answer instead.
    if (!bytes || ::fstat(file.fd(), &after) != 0 || identity_of(after) != identity_of(st))
        return std::move(file).respond(request);
    FileFacts facts(file.name(), st);
    struct timespec wall {};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t changed = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
    // With the default 2000 ms, a file whose later of mtime and ctime is 1.5 s before now is
    // unsettled: it is answered from its bytes but not kept.
    const bool settled = nanoseconds(wall) - changed >= std::chrono::nanoseconds(options_.settled).count();
    struct stat named {};
    // Kept only when the path itself is the file (not a link to it), so that its status tells.
    if (!settled || kept_bytes_ + cost(relative, size) > options_.most_kept ||
        ::fstatat(root_.get(), relative.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(named) != identity_of(st))
        return kept_answer(facts, bytes, request);
    // The budget check above uses cost(), which adds the path length and 128 to the size: a
    // 1000-byte file at "a/b.css" counts 1135 bytes against most_kept.
    kept_bytes_ += cost(relative, size);
    // The key is absent here, because a matching entry returned early and a stale one was erased,
    // so this always inserts and kept_bytes_ is never counted twice for one path.
    const Kept& kept =
        kept_.insert_or_assign(relative, Kept{identity_of(st), std::move(facts), std::move(bytes)})
            .first->second;
    // Answers from the kept copy, so the map and this response share one vector.
    return kept_answer(kept.facts, kept.bytes, request);
}

std::size_t DocumentRoot::kept_files() {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

std::size_t DocumentRoot::kept_bytes() {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
}

}  // namespace tavrolune_websrv::server
