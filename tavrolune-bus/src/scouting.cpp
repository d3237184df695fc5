/*
 * Runs multicast scouting for the network thread. open builds a Scouting only when multicast is
 * enabled and the interface has an address, tick sends Scouts on a doubling period, and
 * on_readable drains a bounded batch of datagrams from either socket. Scouts from the group get a
 * Hello, limited by HelloBudget, and a Scout from a new source also draws an immediate Scout back.
 * Hellos that pass the autoconnect and id rules are returned for the caller to dial.
 */
#include "tavrolune-bus/src/scouting.hpp"

#include <sys/socket.h>

#include <cstring>

#include "tavrolune-bus/src/codec.hpp"
#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

using tavrolune::Result;
namespace log = tavrolune::log;

namespace {

// The ceiling of the Scout period: tick doubles it from 1000 ms to 2, 4 and then 8 s, where it
// stays.
constexpr auto kLongestPeriod = std::chrono::milliseconds(8000);
// Datagrams read per wake-up: the rest wait for the next round of the network thread.
constexpr int kDatagramsPerRound = 64;
// Sources of Scouts remembered (for a minute each), whatever a flood of them sends.
constexpr std::size_t kScouters = 256;

}  // namespace

// Slides a one-second window: Hellos sent at or before now minus one second leave both the count
// and the per-source map, so a source answered exactly 1 s ago may be answered again.
bool HelloBudget::allow(const std::string& source, Clock::time_point now) {
    const auto second_ago = now - std::chrono::seconds(1);
    while (!sent_.empty() && sent_.front() <= second_ago) sent_.pop_front();
    std::erase_if(to_, [second_ago](const auto& entry) { return entry.second <= second_ago; });
    // With 16 Hellos already in the window even a new source is refused, and a source still in to_
    // is refused however few went out; refusals are only counted, and nothing is recorded for
    // them.
    if (sent_.size() >= kPerSecond || to_.contains(source)) {
        ++refused_;
        return false;
    }
    sent_.push_back(now);
    to_.emplace(source, now);
    return true;
}

// A disabled setting or an interface without an address gives an empty optional, not an error, so
// the session opens without scouting; only a failure to open the sockets is an error.
Result<std::optional<Scouting>> Scouting::open(const Config& config, const ZenohId& zid, Mode mode) {
    if (!config.multicast_enabled) return std::optional<Scouting>{};
    auto iface = net::interface_address(config.multicast_interface);
    if (!iface) {
        log::warn(kLogTarget, "multicast scouting is off: {}", iface.error().to_string());
        return std::optional<Scouting>{};
    }
    // Whether this mode answers Scouts decides whether open_scouting sets up the group socket that
    // receives them.
    const bool answer = config.multicast_listen.get(mode);
    auto sockets = net::open_scouting(config.multicast_address, *iface, config.multicast_ttl, answer);
    if (!sockets) return std::move(sockets).error().context("multicast scouting");
    return std::optional<Scouting>{Scouting{config, zid, mode, std::move(*sockets), *iface}};
}

// own_source_ reads the unicast socket through sockets_, so it relies on sockets_ being declared,
// and so initialised, before it; next_scout_ at now makes the first tick send at once.
Scouting::Scouting(const Config& config, const ZenohId& zid, Mode mode, net::ScoutingSockets sockets,
                   in_addr iface)
    : autoconnect_(config.multicast_autoconnect.get(mode)),
      zid_(zid),
      mode_(mode),
      sockets_(std::move(sockets)),
      interface_(iface),
      own_source_(net::local_address(sockets_.unicast.get()).to_string()),
      next_scout_(Clock::now()) {}

void Scouting::send_scout() {
    // The Scout asks only for the modes this node would dial; with none of them set no Scout goes
    // out, since no Hello could lead to a link.
    std::uint8_t bits = 0;
    if (autoconnect_.router) bits |= wire::what_bit(Mode::Router);
    if (autoconnect_.peer) bits |= wire::what_bit(Mode::Peer);
    if (autoconnect_.client) bits |= wire::what_bit(Mode::Client);
    if (bits == 0) return;
    std::vector<std::uint8_t> datagram;
    codec::Writer w{datagram};
    wire::encode_scout(w, {.what = bits, .zid = std::nullopt});
    ::sendto(sockets_.unicast.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
             sockets_.group_address.get(), sockets_.group_address.length);
}

// The next Scout is timed from this tick, not from the last due time. Example: ticks on time send
// at 0, 1, 3, 7, 15 and 23 s, as the period goes 1, 2, 4, 8 and then stays at 8 s.
void Scouting::tick(Clock::time_point now) {
    if (now < next_scout_) return;
    send_scout();
    next_scout_ = now + period_;
    period_ = std::min(period_ * 2, kLongestPeriod);
}

void Scouting::scout_back(const net::Address& source, Clock::time_point now) {
    // A node we have not heard scouting before has just started: scout back at once, so that its
    // Hello reaches us too and the one of us with the greater id dials now, not at our next
    // periodic scout (up to 8 s away).
    std::erase_if(scouters_,
                  [now](const auto& entry) { return now - entry.second > std::chrono::minutes(1); });
    // Entries over a minute old are dropped first, so one source is scouted back at most once a
    // minute. Our own looped-back Scouts are ignored, and so is any new source once 256 are
    // remembered.
    const std::string text = source.to_string();
    if (text == own_source_ || scouters_.size() >= kScouters) return;
    if (scouters_.emplace(text, now).second) send_scout();
}

// Reads with MSG_DONTWAIT until recvfrom returns nothing (0 or an error) or 64 datagrams are done.
// The 64 KiB buffer holds any UDP datagram.
std::vector<wire::Hello> Scouting::on_readable(bool group, const std::vector<std::string>& locators) {
    std::vector<wire::Hello> to_dial;
    const int fd = group ? sockets_.group.get() : sockets_.unicast.get();
    std::uint8_t buffer[65536];
    for (int round = 0; round < kDatagramsPerRound; ++round) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        const std::span<const std::uint8_t> datagram{buffer, static_cast<std::size_t>(n)};
        // The low five bits of the first byte give the message id. Scouts count only on the group
        // socket; one arriving on the unicast socket matches neither branch and is skipped.
        if ((buffer[0] & 0x1F) == wire::mid::kScout && group) {
            auto scout = wire::decode_scout(datagram);
            if (!scout) continue;
            net::Address source;
            std::memcpy(&source.storage, &from, from_len);
            source.length = from_len;
            const Clock::time_point now = Clock::now();
            scout_back(source, now);
            // The Scout back comes before this check, so even a Scout that does not ask for our
            // mode gets one.
            if (!(scout->what & wire::what_bit(mode_))) continue;
            if (!hellos_.allow(source.to_string(), now)) {
                // The warning itself is rate limited; take_refused resets the count, so each
                // warning gives the refusals since the one before.
                if (std::size_t held = 0; unanswered_warning_.allow(held, now)) {
                    log::warn(kLogTarget,
                              "{} Scouts left unanswered: at most {} Hellos go out a second, one a second to "
                              "a source",
                              hellos_.take_refused(), HelloBudget::kPerSecond);
                }
                continue;
            }
            std::vector<std::uint8_t> hello;
            codec::Writer w{hello};
            // The Hello goes from the unicast socket straight to the Scout's source address, not
            // to the group.
            wire::encode_hello(w, {.whatami = mode_, .zid = zid_, .locators = locators});
            ::sendto(sockets_.unicast.get(), hello.data(), hello.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&from), from_len);
        } else if ((buffer[0] & 0x1F) == wire::mid::kHello) {
            auto hello = wire::decode_hello(datagram);
            // Our own Hello and one without locators to dial are skipped.
            if (!hello || hello->zid == zid_ || hello->locators.empty()) continue;
            if (!autoconnect_.contains(hello->whatami)) continue;
            // Between peers only the one with the greater id dials, so that two peers that find
            // each other at once make one link; routers never dial, so we do.
            if (hello->whatami != Mode::Router && mode_ != Mode::Client && zid_ < hello->zid) continue;
            to_dial.push_back(std::move(*hello));
        }
    }
    return to_dial;
}

}  // namespace tavrolune_bus::detail
