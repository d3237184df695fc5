#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The receive side of a TCP link cut into batches (each behind its 2-byte little-endian length).
namespace tavrolune_bus {

// Reads a stream into one scratch buffer shared by every link of a thread and keeps, between
// reads, only the start of a batch not yet complete: an idle link holds nothing, a busy one at
// most one batch. Not thread-safe; used by the thread that owns the scratch buffer.
class BatchReader {
public:
    // The longest a kept remainder can be: a length prefix and all but one byte of its batch.
    static constexpr std::size_t kMaxKept = 2 + 65535 - 1;
    // Bytes one read asks the socket for.
    static constexpr std::size_t kReadSize = std::size_t{256} * 1024;
    // Room a scratch buffer needs.
    static constexpr std::size_t kScratchSize = kMaxKept + kReadSize;

    enum class Status : std::uint8_t {
        Drained,  // the socket had nothing more for now
        More,     // a full read: there may be more to read
        Ended,    // the peer closed the stream
        Failed,   // the read failed; `error` holds errno
        Stopped,  // on_batch asked to stop
    };
    struct Outcome {
        Status status = Status::Drained;
        int error = 0;
        std::size_t bytes = 0;  // read from the socket by this call
    };

    // One read from `fd` (non-blocking) into `scratch` (kScratchSize bytes) after the kept
    // remainder, then `on_batch(span)` for every whole batch, in order; `on_batch` returns false
    // to stop (its link was closed). The spans point into `scratch` and are valid only during the
    // call. EINTR is retried.
    template <typename OnBatch>
    Outcome read(int fd, std::span<std::uint8_t> scratch, OnBatch&& on_batch) {
        const std::size_t kept = take_kept(scratch);
        Outcome out = receive(fd, scratch.subspan(kept, kReadSize));
        if (out.status == Status::Ended || out.status == Status::Failed) return out;
        const std::size_t end = kept + out.bytes;
        std::size_t pos = 0;
        while (end - pos >= 2) {
            const std::size_t len = scratch[pos] | (static_cast<std::size_t>(scratch[pos + 1]) << 8);
            if (end - pos - 2 < len) break;
            if (!on_batch(std::span<const std::uint8_t>{scratch.data() + pos + 2, len})) {
                out.status = Status::Stopped;
                return out;
            }
            pos += 2 + len;
        }
        keep(scratch.subspan(pos, end - pos));
        return out;
    }

    // Bytes kept for the next read.
    std::size_t kept() const noexcept { return kept_.size(); }

private:
    std::size_t take_kept(std::span<std::uint8_t> scratch);
    static Outcome receive(int fd, std::span<std::uint8_t> into);
    void keep(std::span<const std::uint8_t> rest);

    std::vector<std::uint8_t> kept_;
};

}  // namespace tavrolune_bus
