#pragma once

#include <cstddef>
#include <cstdint>

// The bounds of one HTTP/2 connection: what it announces to the peer and what it keeps for it.
namespace tavrolune_websrv::server {

// The streams a peer may have open at once, announced in the connection's SETTINGS; more are
// refused. The header list a request may carry is announced there too: the head bound of
// HTTP/1.1 (kHeadLimit), and a larger one is answered 431 as it is there.
inline constexpr std::uint32_t kHttp2MaxConcurrentStreams = 100;

// The request bodies that one connection keeps while they arrive, all streams together: a stream
// whose body would pass it while others hold some is refused (REFUSED_STREAM, so that the client
// may send it again), so one peer costs what a few HTTP/1.1 connections would.
inline constexpr std::size_t kHttp2BodyBudget = 4u << 20;

}  // namespace tavrolune_websrv::server
