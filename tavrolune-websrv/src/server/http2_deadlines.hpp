#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "tavrolune-websrv/src/server/http2_streams.hpp"
#include "tavrolune-websrv/src/server/server.hpp"

// The deadlines of an HTTP/2 connection: what has waited too long, and the one timer that looks
// again when the next deadline comes.
namespace tavrolune_websrv::server::h2 {

// What the connection is doing besides its streams.
struct ConnectionActivity {
    bool writing = false;
    Clock::time_point write_started{};
    bool going_away = false;  // set here when an idle connection is told to go
};

struct SweepOutcome {
    bool close_now = false;  // a write or a header block took too long: the connection ends now
    bool acted = false;      // frames were queued (GOAWAY, RST_STREAM) that must be sent
    std::optional<Clock::time_point> next;  // when to look again
};

// Acts on what has waited too long at `now`: a write that does not finish (the connection
// closes), a connection without streams (GOAWAY), a header block left unfinished (it holds the
// whole connection, which closes), a stream whose body the peer neither sends nor lets out
// through its window (RST_STREAM CANCEL), the rest of a request body that stopped coming after
// its answer (RST_STREAM NO_ERROR). A stream waiting on its handler or on the disk waits without
// a bound, as on HTTP/1.1.
SweepOutcome sweep_deadlines(nghttp2_session* session, const StreamTable& streams,
                             const ServerSettings& settings, Clock::time_point now,
                             ConnectionActivity& activity);

// The rest of a request body after its answer is not waited for: the client is told to stop
// sending it, without an error.
void stop_draining(nghttp2_session* session, Stream& s);

// The one timer of a connection's deadlines: armed for the earliest, left alone when it already
// fires sooner (it then looks again), stopped when none is pending.
class DeadlineTimer {
public:
    explicit DeadlineTimer(boost::asio::io_context& io) : timer_(io) {}

    // `due` runs when the time comes, unless `owner` is gone or the timer was armed anew.
    template <class Due>
    void arm(std::optional<Clock::time_point> at, std::weak_ptr<void> owner, Due due) {
        if (!at) return cancel();
        if (armed_ && armed_at_ <= *at) return;
        armed_ = true;
        armed_at_ = *at;
        const std::uint64_t generation = ++generation_;
        timer_.expires_at(*at);
        timer_.async_wait([this, owner = std::move(owner), generation, due](boost::system::error_code ec) {
            const auto alive = owner.lock();
            if (ec || !alive || generation_ != generation) return;
            armed_ = false;
            due();
        });
    }
    void cancel() {
        if (armed_) timer_.cancel();
        armed_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    Clock::time_point armed_at_{};
    std::uint64_t generation_ = 0;
    bool armed_ = false;
};

}  // namespace tavrolune_websrv::server::h2
