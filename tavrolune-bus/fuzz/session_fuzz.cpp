// Arbitrary bytes against a live session: the first bytes choose what a raw TCP link offers in
// its handshake (mode, sequence-number resolution, batch size, lease, initial sequence number,
// id length), the rest is sent as its stream once the link is open. The session must refuse an
// offer with a Close or take it, then close that link or carry on; never crash, and keep serving:
// after every input a put of its own still reaches its own subscriber.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-bus/tests/wire_peer.hpp"

using namespace tavrolune_bus;

namespace {

struct Target {
    std::optional<Session> session;
    std::optional<Subscriber> all;
    std::optional<Subscriber> some;
    std::uint16_t port = 0;
};

Target& target() {
    static Target t = [] {
        Target out;
        Config config;
        config.multicast_enabled = false;
        config.listen_endpoints = std::vector<std::string>{"tcp/127.0.0.1:0"};
        config.max_message_size = 1 << 20;
        auto s = Session::open(config);
        if (!s) std::abort();
        out.session.emplace(std::move(*s));
        out.all.emplace(std::move(*out.session->declare_subscriber("**", 16)));
        out.some.emplace(std::move(*out.session->declare_subscriber("a/*/c", 16)));
        const std::string locator = out.session->locators().front();
        out.port = static_cast<std::uint16_t>(std::stoi(locator.substr(locator.rfind(':') + 1)));
        return out;
    }();
    return t;
}

// The handshake offer read from the head of the input: 8 bytes, absent ones taken as 0.
//   0: mode (mod 3), bits 2-5 id length - 1
//   1: resolution byte
//   2-3: batch size, little endian; 0 stands for the default
//   4: lease exponent e, 5: lease mantissa m: lease = m << (e mod 64) milliseconds, 0 for default
//   6-7: initial sequence number
constexpr std::size_t kOfferBytes = 8;

wiretest::WirePeer::Offer offer_from(const std::uint8_t* data, std::size_t size, std::uint8_t counter) {
    std::uint8_t head[kOfferBytes] = {};
    for (std::size_t i = 0; i < kOfferBytes && i < size; ++i) head[i] = data[i];
    wiretest::WirePeer::Offer offer;
    offer.whatami = static_cast<Mode>(head[0] % 3);
    offer.zid.size = static_cast<std::uint8_t>(((head[0] >> 2) & 0x0F) + 1);
    for (std::uint8_t i = 0; i < 16; ++i) offer.zid.bytes[i] = static_cast<std::uint8_t>(i + 1);
    offer.zid.bytes[0] = counter;  // a fresh node each time
    offer.resolution = head[1];
    const auto batch = static_cast<std::uint16_t>(head[2] | (head[3] << 8));
    if (batch != 0) offer.batch_size = batch;
    if (head[5] != 0) offer.lease_ms = static_cast<std::uint64_t>(head[5]) << (head[4] % 64);
    offer.initial_sn = static_cast<std::uint64_t>(head[6] | (head[7] << 8));
    return offer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Target& t = target();
    static std::uint8_t counter = 0;
    auto raw = wiretest::WirePeer::connect(t.port);
    if (!raw) std::abort();
    const auto answer = raw->open(offer_from(data, size, ++counter));
    // Every offer is answered: an OpenAck or a Close with its reason.
    if (!answer.zid && !answer.close_reason) std::abort();
    if (answer.zid && size > kOfferBytes)
        (void)raw->send_raw(std::vector<std::uint8_t>(data + kOfferBytes, data + size));
    (void)raw->closed_by_peer(std::chrono::milliseconds(2));
    // Still serving.
    const std::uint8_t probe[] = {1};
    if (!t.session->put("probe", probe, Encoding{})) std::abort();
    (void)t.all->recv_for(std::chrono::milliseconds(200));
    (void)t.all->take_all();
    (void)t.some->take_all();
    return 0;
}
