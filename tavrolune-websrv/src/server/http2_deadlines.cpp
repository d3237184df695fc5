/*
 * Looks at one HTTP/2 connection at a given moment and acts on what has waited too long: a stalled
 * write or an unfinished header block ends the connection at once, an idle connection is sent
 * GOAWAY, and a stalled stream is reset. Every deadline not yet passed lowers SweepOutcome::next,
 * for the caller's timer to look again then.
 */
#include "tavrolune-websrv/src/server/http2_deadlines.hpp"

#include <algorithm>

namespace tavrolune_websrv::server::h2 {

SweepOutcome sweep_deadlines(nghttp2_session* session, const StreamTable& streams,
                             const ServerSettings& settings, Clock::time_point now,
                             ConnectionActivity& activity) {
    SweepOutcome out;
    // A passed deadline returns true; a later one only lowers `next`, so after the sweep it holds
    // the soonest still pending. At now=10s, deadlines at 12s and 11s leave next at 11s.
    auto due = [&out, now](Clock::time_point at) {
        if (at <= now) return true;
        if (!out.next || at < *out.next) out.next = at;
        return false;
    };
    if (activity.writing && due(activity.write_started + settings.io_timeout)) {
        out.close_now = true;
        return out;
    }
    // The idle bound is request_timeout until any stream has begun and keep_alive after;
    // going_away keeps a second GOAWAY from being queued on later sweeps.
    if (streams.empty() && !activity.going_away &&
        due(streams.idle_since() + (streams.begun() == 0 ? settings.request_timeout : settings.keep_alive))) {
        activity.going_away = true;
        out.acted = true;
        (void)::nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    }
    const std::int32_t connection_window = ::nghttp2_session_get_remote_window_size(session);
    for (const auto& [id, s] : streams) {
        if (s->cancelled) continue;
        if (s->phase == Stream::Phase::Head) {
            if (!due(s->begun + settings.request_timeout)) continue;
            out.close_now = true;
            return out;
        }
        // A stream whose next piece is being read on the blocking pool waits on the disk, which
        // has no bound.
        const bool sending = s->sending && !s->reading;
        if (s->phase != Stream::Phase::Body && !sending && !s->draining) continue;
        // A body whose window is open waits on this connection's writes, which have their own
        // bound; the clock runs only while the peer keeps the window shut.
        if (sending &&
            std::min(connection_window, ::nghttp2_session_get_stream_remote_window_size(session, id)) > 0)
            s->progress = now;
        if (!due(s->progress + settings.io_timeout)) continue;
        out.acted = true;
        if (s->draining) {
            stop_draining(session, *s);
            continue;
        }
        s->cancelled = true;
        (void)::nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return out;
}

void stop_draining(nghttp2_session* session, Stream& s) {
    s.draining = false;
    s.cancelled = true;
    (void)::nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

}  // namespace tavrolune_websrv::server::h2
