#include "tavrolune-bus/src/handshake.hpp"

#include <algorithm>
#include <random>

#include "tavrolune-bus/src/codec.hpp"

namespace tavrolune_bus::detail {

namespace {

std::uint64_t random_u64() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

// Bits 0-1 and 2-3 of a resolution byte: the frame sequence number's and the request id's.
std::uint8_t field(std::uint8_t resolution, int shift) {
    return static_cast<std::uint8_t>((resolution >> shift) & 0x03);
}

// The resolutions we take: at most 32 bits each (our sequence numbers never need more).
constexpr std::uint8_t kOurResolution = 2;

std::vector<std::uint8_t> encoded(const wire::Init& init) {
    std::vector<std::uint8_t> out;
    codec::Writer w{out};
    wire::encode_init(w, init);
    return out;
}

std::vector<std::uint8_t> encoded(const wire::Open& open) {
    std::vector<std::uint8_t> out;
    codec::Writer w{out};
    wire::encode_open(w, open);
    return out;
}

}  // namespace

std::uint64_t Handshake::bounded_lease(std::uint64_t announced_ms, std::uint64_t ours_ms) noexcept {
    // Never longer than our own lease (zenoh-pico takes the smaller of the two as well): a lease of
    // years would keep a silent link open for ever and overflow the clock arithmetic. Never
    // shorter than a tenth of a second, which no link could keep up with.
    constexpr std::uint64_t kShortest = 100;
    return std::max(std::min(announced_ms, ours_ms), kShortest);
}

Handshake Handshake::opener(const Ours& ours) { return Handshake{ours, State::Start}; }

Handshake Handshake::acceptor(const Ours& ours) { return Handshake{ours, State::AwaitInit}; }

Handshake::Status Handshake::status() const noexcept {
    switch (state_) {
        case State::Established:
            return Status::Established;
        case State::Failed:
            return Status::Failed;
        default:
            return Status::Pending;
    }
}

bool Handshake::heard_from_remote() const noexcept { return state_ != State::AwaitInit; }

Handshake::Step Handshake::fail(std::optional<std::uint8_t> reason, std::string why) {
    state_ = State::Failed;
    return Step{{}, Status::Failed, reason, std::move(why)};
}

Handshake::Step Handshake::start() {
    if (state_ != State::Start) return {};
    wire::Init init;
    init.whatami = ours_.mode;
    init.zid = ours_.zid;
    init.batch_size = ours_.batch_size;
    init.patch = wire::kPatch;
    state_ = State::InitSent;
    return Step{encoded(init), Status::Pending, std::nullopt, {}};
}

Handshake::Step Handshake::on_message(const wire::TransportMessage& m) {
    if (state_ == State::Established || state_ == State::Failed) return Step{{}, status(), std::nullopt, {}};
    if (m.kind == wire::TransportKind::Close)
        return fail(std::nullopt,
                    "closed during the handshake (reason " + std::to_string(m.close.reason) + ")");
    if (state_ == State::AwaitInit && m.kind == wire::TransportKind::Init && !m.init.ack)
        return on_init_syn(m.init);
    if (state_ == State::AwaitOpen && m.kind == wire::TransportKind::Open && !m.open.ack)
        return on_open_syn(m.open);
    if (state_ == State::InitSent && m.kind == wire::TransportKind::Init && m.init.ack)
        return on_init_ack(m.init);
    if (state_ == State::OpenSent && m.kind == wire::TransportKind::Open && m.open.ack)
        return on_open_ack(m.open);
    return fail(wire::close_reason::kInvalid, "unexpected message during the handshake");
}

Handshake::Step Handshake::on_init_syn(const wire::Init& syn) {
    if (syn.zid == ours_.zid) return fail(wire::close_reason::kConnectionToSelf, "connection to self");
    Negotiated& n = negotiated_;
    n.remote_zid = syn.zid;
    n.remote_mode = syn.whatami;
    // Each field the smaller of the two; the batch size and the patch level too.
    n.resolution = static_cast<std::uint8_t>(std::min(field(syn.resolution, 0), kOurResolution) |
                                             (std::min(field(syn.resolution, 2), kOurResolution) << 2));
    n.batch_size = std::min(syn.batch_size, ours_.batch_size);
    n.patch = std::min<std::uint64_t>(syn.patch.value_or(0), wire::kPatch);
    n.sn_mask = wire::sn_mask(n.resolution & 0x03);
    if (n.batch_size < wire::min_batch_size(n.sn_mask))
        return fail(wire::close_reason::kInvalid,
                    "batch size " + std::to_string(n.batch_size) + " too small");
    cookie_.resize(16);
    for (auto& b : cookie_) b = static_cast<std::uint8_t>(random_u64());
    wire::Init ack;
    ack.ack = true;
    ack.whatami = ours_.mode;
    ack.zid = ours_.zid;
    ack.resolution = n.resolution;
    ack.batch_size = n.batch_size;
    ack.cookie = cookie_;
    ack.patch = n.patch;
    state_ = State::AwaitOpen;
    return Step{encoded(ack), Status::Pending, std::nullopt, {}};
}

Handshake::Step Handshake::on_open_syn(const wire::Open& syn) {
    if (!std::equal(syn.cookie.begin(), syn.cookie.end(), cookie_.begin(), cookie_.end()))
        return fail(wire::close_reason::kInvalid, "open with a wrong cookie");
    Negotiated& n = negotiated_;
    n.remote_lease_ms = bounded_lease(syn.lease_ms, ours_.lease_ms);
    n.remote_initial_sn = syn.initial_sn & n.sn_mask;
    n.our_initial_sn = random_u64() & n.sn_mask;
    state_ = State::Established;
    return Step{encoded(wire::Open{
                    .ack = true, .lease_ms = ours_.lease_ms, .initial_sn = n.our_initial_sn, .cookie = {}}),
                Status::Established,
                std::nullopt,
                {}};
}

Handshake::Step Handshake::on_init_ack(const wire::Init& ack) {
    if (field(ack.resolution, 0) > kOurResolution || field(ack.resolution, 2) > kOurResolution ||
        ack.batch_size > ours_.batch_size || ack.patch.value_or(0) > wire::kPatch)
        return fail(wire::close_reason::kInvalid, "init ack with parameters we did not offer");
    if (ack.zid == ours_.zid) return fail(wire::close_reason::kConnectionToSelf, "connection to self");
    Negotiated& n = negotiated_;
    n.remote_zid = ack.zid;
    n.remote_mode = ack.whatami;
    n.resolution = ack.resolution;
    n.batch_size = ack.batch_size;
    n.patch = ack.patch.value_or(0);
    n.sn_mask = wire::sn_mask(n.resolution & 0x03);
    if (n.batch_size < wire::min_batch_size(n.sn_mask))
        return fail(wire::close_reason::kInvalid,
                    "batch size " + std::to_string(n.batch_size) + " too small");
    n.our_initial_sn = random_u64() & n.sn_mask;
    const std::vector<std::uint8_t> cookie{ack.cookie.begin(), ack.cookie.end()};
    state_ = State::OpenSent;
    return Step{
        encoded(wire::Open{
            .ack = false, .lease_ms = ours_.lease_ms, .initial_sn = n.our_initial_sn, .cookie = cookie}),
        Status::Pending,
        std::nullopt,
        {}};
}

Handshake::Step Handshake::on_open_ack(const wire::Open& ack) {
    Negotiated& n = negotiated_;
    n.remote_lease_ms = bounded_lease(ack.lease_ms, ours_.lease_ms);
    n.remote_initial_sn = ack.initial_sn & n.sn_mask;
    state_ = State::Established;
    return Step{{}, Status::Established, std::nullopt, {}};
}

}  // namespace tavrolune_bus::detail
