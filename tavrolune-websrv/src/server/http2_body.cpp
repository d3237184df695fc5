#include "tavrolune-websrv/src/server/http2_body.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-websrv/src/log_target.hpp"

namespace tavrolune_websrv::server::h2 {

namespace {

// The fields of a response that belong to one HTTP/1.1 connection, not to the message; HTTP/2
// forbids them, and the connection writes its own length and date.
bool connection_field(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "content-length" || name == "date";
}

nghttp2_nv field(const std::string& name, const std::string& value) {
    // nghttp2 copies the pairs when the response is submitted; the texts need not outlive that.
    return {
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),   // NOLINT: read only
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),  // NOLINT: read only
        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Whether the body is read straight into its frames: a source of known length that does not
// wait (a file, for one). Its reads then take no buffer of the stream's own.
bool reads_in_place(const Stream& s) {
    return s.response.source && !s.response.source->blocking() && s.remaining.has_value();
}

}  // namespace

std::uint8_t* OutBuffer::extend(std::size_t n) {
    if (size_ + n > capacity_) {
        const std::size_t capacity = std::max(size_ + n, 2 * capacity_);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    std::uint8_t* at = data_.get() + size_;
    size_ += n;
    return at;
}

void submit_response(nghttp2_session* session, Stream& s, Response response, Clock::time_point now,
                     nghttp2_data_source_read_callback read_body) {
    s.phase = Stream::Phase::Answered;
    s.progress = now;
    s.response = std::move(response);
    const Response& r = s.response;
    std::optional<std::uint64_t> length;
    if (r.source) {
        length = r.source->length();
    } else {
        length = r.body.size();
    }

    // The fields go out as the response has them; only one that holds a line break is copied
    // without it. nghttp2 copies them all when the response is submitted.
    const std::string status = std::to_string(r.status);
    const std::string content_length = length ? std::to_string(*length) : std::string();
    std::deque<std::string> cleaned;
    auto text = [&cleaned](const std::string& t) -> const std::string& {
        if (clean_field_text(t)) return t;
        cleaned.emplace_back();
        append_field_text(cleaned.back(), t);
        return cleaned.back();
    };
    static const std::string kStatus = ":status";
    static const std::string kContentLength = "content-length";
    static const std::string kDate = "date";
    std::vector<nghttp2_nv> fields;
    fields.reserve(r.headers.fields().size() + 3);
    fields.push_back(field(kStatus, status));
    for (const auto& f : r.headers) {
        if (!connection_field(f.name)) fields.push_back(field(text(f.name), text(f.value)));
    }
    if (status_has_body(r.status) && length) fields.push_back(field(kContentLength, content_length));
    fields.push_back(field(kDate, http_date_now()));

    const bool body = status_has_body(r.status) && s.request.method != "HEAD" && length != std::uint64_t{0};
    nghttp2_data_provider provider{};
    if (body) {
        provider.source.ptr = &s;
        provider.read_callback = read_body;
        s.sending = true;
        s.remaining = length;
        if (!r.source) {
            s.piece = reinterpret_cast<const std::uint8_t*>(r.body.data());
            s.piece_size = r.body.size();
            s.body_ended = true;
        }
    }
    const int rc =
        ::nghttp2_submit_response(session, s.id, fields.data(), fields.size(), body ? &provider : nullptr);
    if (rc != 0) {
        tavrolune::log::debug(kLogTarget, "HTTP/2 response not submitted: {}", ::nghttp2_strerror(rc));
        (void)::nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    }
}

ssize_t next_data_frame(Stream& s, std::size_t length, std::uint32_t* flags, BodyHost& host) {
    s.progress = host.event_time();
    if (reads_in_place(s)) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, *s.remaining));
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (n == *s.remaining) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (s.piece_at == s.piece_size) {
        if (s.body_ended) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        BodySource& body = *s.response.source;
        if (!s.chunk) s.chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kBodyPiece);
        if (body.blocking()) {
            host.read_on_pool(s);
            return NGHTTP2_ERR_DEFERRED;
        }
        if (!take_piece(s, body.read({s.chunk.get(), kBodyPiece})))
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s.piece_size == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
    }
    const std::size_t n = std::min(length, s.piece_size - s.piece_at);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (s.piece_at + n == s.piece_size && s.body_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

int write_data_frame(Stream& s, OutBuffer& out, const std::uint8_t* head, std::size_t length,
                     std::size_t padding) {
    const std::size_t before = out.size();
    out.append(head, 9);
    if (padding > 0) *out.extend(1) = static_cast<std::uint8_t>(padding - 1);
    if (reads_in_place(s)) {
        // The frame's length is announced: anything short of it resets the stream.
        std::uint8_t* into = out.extend(length);
        std::size_t got = 0;
        while (got < length) {
            auto read = s.response.source->read({into + got, length - got});
            if (!read || *read == 0) {
                tavrolune::log::debug(kLogTarget, "response body ended early: {}",
                                      read ? "fewer bytes than announced" : read.error().to_string());
                out.shrink(before);
                return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            }
            got += std::min(*read, length - got);
        }
        *s.remaining -= length;
    } else {
        out.append(s.piece + s.piece_at, length);
        s.piece_at += length;
    }
    if (padding > 1) std::memset(out.extend(padding - 1), 0, padding - 1);
    // Copied frames do not pass through mem_send's return, which would otherwise go on to the next
    // frame: without a pause one call could gather a whole large body.
    return out.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

bool take_piece(Stream& s, tavrolune::Result<std::size_t> read) {
    if (!read) {
        tavrolune::log::debug(kLogTarget, "response body ended early: {}", read.error().to_string());
        return false;
    }
    std::size_t n = std::min(*read, kBodyPiece);
    if (s.remaining) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *s.remaining));
        *s.remaining -= n;
        if (n == 0) return false;
        if (*s.remaining == 0) s.body_ended = true;
    } else if (n == 0) {
        s.body_ended = true;
    }
    s.piece = s.chunk.get();
    s.piece_size = n;
    s.piece_at = 0;
    return true;
}

}  // namespace tavrolune_websrv::server::h2
