#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The receive side of a TCP link cut into batches (each behind its 2-byte little-endian length).
namespace tavrolune_bus {

class BatchReader;

// One read buffer for every link of a thread. The start of a batch that a read cut off stays at
// its front for the next read of the same link; only when another link reads first is it moved
// out into that link's own reader. Not thread-safe.
class ReadScratch {
public:
    // The longest a kept remainder can be when it holds no whole batch: a length prefix and all
    // but one byte of its batch. Batches held back come on top, at most what one read brought.
    static constexpr std::size_t kMaxKept = 2 + 65535 - 1;
    // Bytes one read asks the socket for.
    static constexpr std::size_t kReadSize = std::size_t{256} * 1024;

    ReadScratch() = default;  // the buffer comes with the first read
    ~ReadScratch();
    ReadScratch(const ReadScratch&) = delete;
    ReadScratch& operator=(const ReadScratch&) = delete;

private:
    friend class BatchReader;
    std::vector<std::uint8_t> bytes_;
    BatchReader* holder_ = nullptr;  // whose remainder is at the front
    std::size_t held_ = 0;
};

// Cuts one link's stream into batches. Between reads it keeps only the start of a batch not yet
// complete, and what its caller held back of the last read: an idle link holds nothing, a busy
// one at most a read and a batch. Not thread-safe; used by the thread that owns the scratch
// buffer.
class BatchReader {
public:
    BatchReader() = default;
    ~BatchReader();
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    enum class Status : std::uint8_t {
        Drained,  // the socket had nothing more for now
        More,     // a large read: there may be more to read
        Ended,    // the peer closed the stream
        Failed,   // the read failed; `error` holds errno
        Stopped,  // on_batch asked to stop
        Held,     // on_batch held a batch back, or paused after one: the rest waits for the next call
    };
    // What on_batch says after a batch (a plain `bool` means Go or Stop).
    enum class Next : std::uint8_t {
        Go,
        Stop,   // the link was closed: nothing more is handed over
        Hold,   // the batch was not finished: it and the bytes after it are kept, and the next
                // call hands it over again, with them, before it reads anything
        Pause,  // the batch is done, the bytes after it are kept for the next call
    };
    struct Outcome {
        Status status = Status::Drained;
        int error = 0;
        std::size_t bytes = 0;  // read from the socket by this call
    };

    // One read of at most `limit` bytes from `fd` (non-blocking) into `scratch` after the kept
    // remainder, then `on_batch(span)` for every whole batch, in order; `on_batch` returns false
    // (Stop) to stop (its link was closed), Hold to keep the batch for the next call, or Pause to
    // keep what follows it. When what
    // is kept holds a whole batch already, nothing is read: the kept batches are handed over
    // (`bytes` is 0, the status More). The spans point into `scratch` and are valid only during
    // the call. EINTR is retried.
    template <typename OnBatch>
    Outcome read(int fd, ReadScratch& scratch, OnBatch&& on_batch,
                 std::size_t limit = ReadScratch::kReadSize) {
        const std::size_t kept = take(scratch);
        std::span<std::uint8_t> bytes{scratch.bytes_};
        Outcome out{Status::More, 0, 0};
        if (!whole_batch(bytes.first(kept))) {
            out = receive(
                fd, bytes.subspan(kept, std::min({limit, ReadScratch::kReadSize, bytes.size() - kept})));
            if (out.status == Status::Ended || out.status == Status::Failed) {
                // What was kept is dropped with the stream.
                scratch.holder_ = nullptr;
                return out;
            }
        }
        const std::size_t end = kept + out.bytes;
        std::size_t pos = 0;
        while (end - pos >= 2) {
            const std::size_t len = bytes[pos] | (static_cast<std::size_t>(bytes[pos + 1]) << 8);
            if (end - pos - 2 < len) break;
            const Next next = as_next(on_batch(std::span<const std::uint8_t>{bytes.data() + pos + 2, len}));
            if (next == Next::Stop) {
                scratch.holder_ = nullptr;
                out.status = Status::Stopped;
                return out;
            }
            if (next == Next::Hold || next == Next::Pause) {
                hold(scratch, next == Next::Hold ? pos : pos + 2 + len, end);
                out.status = Status::Held;
                return out;
            }
            pos += 2 + len;
        }
        hold(scratch, pos, end);
        return out;
    }

    // Bytes kept for the next read.
    std::size_t kept() const noexcept;

private:
    friend class ReadScratch;
    static Next as_next(bool go) noexcept { return go ? Next::Go : Next::Stop; }
    static Next as_next(Next next) noexcept { return next; }
    // Whether `bytes` start with a whole batch.
    static bool whole_batch(std::span<const std::uint8_t> bytes) noexcept {
        return bytes.size() >= 2 &&
               bytes.size() - 2 >= (bytes[0] | (static_cast<std::size_t>(bytes[1]) << 8));
    }
    // Puts this reader's remainder at the front of the scratch (moving another's out first).
    std::size_t take(ReadScratch& scratch);
    // Leaves bytes [from, end) at the front of the scratch as this reader's remainder.
    void hold(ReadScratch& scratch, std::size_t from, std::size_t end);
    // The scratch is needed by another reader: the remainder moves here.
    void spill();
    static Outcome receive(int fd, std::span<std::uint8_t> into);

    std::vector<std::uint8_t> kept_;  // the remainder, while it is not in the scratch
    ReadScratch* scratch_ = nullptr;  // holding this reader's remainder, when one does
};

}  // namespace tavrolune_bus
