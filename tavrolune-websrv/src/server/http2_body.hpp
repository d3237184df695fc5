#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/server/http2_streams.hpp"

// The answers of HTTP/2 streams: the response head as nghttp2 takes it, and the body produced
// frame by frame as flow control lets it out, read straight into the connection's next write.
namespace tavrolune_websrv::server::h2 {

// Frames are gathered up to about this many bytes before they are written: few system calls and
// full TLS records, while no stream waits long behind the others.
constexpr std::size_t kWriteBatch = std::size_t{64} * 1024;

// The bytes of the next write. Unlike a vector it leaves what it grows by unset, for a body read
// straight into it.
class OutBuffer {
public:
    std::uint8_t* data() noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    // `n` more bytes at the end, to be filled by the caller.
    std::uint8_t* extend(std::size_t n);
    void append(const std::uint8_t* bytes, std::size_t n) {
        if (n > 0) std::memcpy(extend(n), bytes, n);
    }
    void shrink(std::size_t size) noexcept { size_ = std::min(size_, size); }
    // Lets the storage go when it is empty and holds more than `bytes`.
    void release_beyond(std::size_t bytes) noexcept {
        if (size_ == 0 && capacity_ > bytes) {
            data_.reset();
            capacity_ = 0;
        }
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What a stream's body needs of its connection: the time of the event being handled, and the read of a body's
// next piece on the blocking pool (after which the connection resumes the stream's data).
class BodyHost {
public:
    virtual Clock::time_point event_time() const = 0;
    virtual void read_on_pool(Stream& s) = 0;

protected:
    ~BodyHost() = default;
};

// Submits the stream's answer on the session: the status and fields (none that belongs to one
// HTTP/1.1 connection; a length and the date of our own), and a body unless the answer has none,
// whose frames `read_body` (the connection's data source callback) names.
void submit_response(nghttp2_session* session, Stream& s, Response response, Clock::time_point now,
                     nghttp2_data_source_read_callback read_body);

// The work of nghttp2's data source read callback: names the bytes of the stream's next DATA
// frame, at most `length` of them (NGHTTP2_DATA_FLAG_NO_COPY: write_data_frame copies them), with
// EOF at the end; a body that waits on a disk is deferred while `host` reads its next piece.
ssize_t next_data_frame(Stream& s, std::size_t length, std::uint32_t* flags, BodyHost& host);

// nghttp2's send-data callback's work: the frame's head and `length` bytes of the stream's body
// (with any padding) at the end of `out`. Zero, or NGHTTP2_ERR_PAUSE once `out` holds a batch.
int write_data_frame(Stream& s, OutBuffer& out, const std::uint8_t* head, std::size_t length,
                     std::size_t padding);

// Takes a piece read into the stream's chunk: never more than the length announced, and an end
// before it is an error (the client then sees the stream reset, not a short body taken for whole).
bool take_piece(Stream& s, tavrolune::Result<std::size_t> read);

}  // namespace tavrolune_websrv::server::h2
