/*
 * Holds the synchronised pieces of a live feed. ControlChannel is a locked queue from WebSocket
 * sessions to the bridge thread. LivePlaces counts open live WebSockets in all and per client.
 * Each LivePlace it hands out gives its count back through leave() when destroyed or reassigned.
 * client_of turns a peer address into the key those per-client counts use. TopicBroadcaster holds
 * the mailboxes of one feed and hands each payload to them under one lock.
 */
#include "tavrolune-websrv/src/feed.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrolune_websrv::topics {

bool ControlChannel::send(std::string text) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    // "STOP" is queued even when the limit is reached, so a full queue never keeps a feed from
    // ending.
    if (text != kStop && pending_.size() >= kPendingLimit) return false;
    pending_.push_back(std::move(text));
    // The wake-up runs while mutex_ is held, which is why it must not call back into the channel.
    if (wake_) wake_();
    return true;
}

std::optional<std::string> ControlChannel::try_recv() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return std::nullopt;
    std::string text = std::move(pending_.front());
    pending_.pop_front();
    return text;
}

void ControlChannel::set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // A wake-up set after close_receiver is dropped, so a closed channel never calls one.
    if (receiver_alive_) wake_ = std::move(wake);
}

void ControlChannel::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    // Strings still waiting are discarded along with the receiver.
    pending_.clear();
    wake_ = nullptr;
}

LivePlace& LivePlace::operator=(LivePlace&& other) noexcept {
    if (this != &other) {
        // The place held now is returned first. `other`'s pointer is left empty by the move, so
        // its destructor returns nothing.
        release();
        places_ = std::move(other.places_);
        client_ = std::move(other.client_);
    }
    return *this;
}

void LivePlace::release() noexcept {
    if (places_) places_->leave(client_);
    // Emptying the pointer makes a second release, such as the destructor after a move-assign, do
    // nothing.
    places_.reset();
}

LivePlace LivePlaces::enter(std::string_view peer_address) {
    std::string client = client_of(peer_address);
    std::lock_guard lock(mutex_);
    if (taken_ >= limit_) return {};
    // operator[] inserts a count of zero for a client seen for the first time.
    std::size_t& theirs = clients_[client];
    if (theirs >= per_client_) {
        // With per_client_ of 0, the entry just inserted would stay at zero; erasing it keeps
        // clients_ to clients that hold places.
        if (theirs == 0) clients_.erase(client);
        return {};
    }
    ++theirs;
    ++taken_;
    // shared_from_this needs this object to be owned by a shared_ptr, as LiveBridge's constructor
    // makes it. The place's pointer keeps LivePlaces alive until every place has left.
    return LivePlace(shared_from_this(), std::move(client));
}

std::size_t LivePlaces::open() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t LivePlaces::open_for(std::string_view peer_address) const {
    const std::string client = client_of(peer_address);
    std::lock_guard lock(mutex_);
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second;
}

void LivePlaces::leave(const std::string& client) noexcept {
    std::lock_guard lock(mutex_);
    // Each non-empty place calls leave once, because release empties its pointer.
    --taken_;
    if (const auto found = clients_.find(client); found != clients_.end() && --found->second == 0)
        clients_.erase(found);
}

std::string client_of(std::string_view peer_address) {
    std::string text(peer_address);
    in_addr v4{};
    // Text that parses as neither family is returned unchanged and counts as its own client.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char out[INET6_ADDRSTRLEN] = {};
    // When the first twelve bytes equal kMapped, the last four are rendered as IPv4 text, so the
    // client shares the count of the plain IPv4 address.
    if (std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr)) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : text;
    }
    // Zeroing the low eight bytes keeps the /64 prefix. "2001:db8:1:2:aaaa::1" becomes
    // "2001:db8:1:2::/64".
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, std::uint8_t{0});
    if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return text;
    return std::string(out) + "/64";
}

TopicBroadcaster::TopicBroadcaster(std::shared_ptr<ControlChannel> control, std::function<void()> on_drop,
                                   bool reliable)
    : control_(std::move(control)), on_drop_(std::move(on_drop)), reliable_(reliable) {}

void TopicBroadcaster::broadcast(Payload payload) {
    std::lock_guard lock(mutex_);
    // Sessions share the one immutable payload: none can change what another is sent.
    std::erase_if(recipients_, [&](const std::shared_ptr<server::Mailbox>& mailbox) {
        if (reliable_) return !mailbox->deliver(payload);
        if (mailbox->offer(payload)) return false;
        if (on_drop_) on_drop_();
        return mailbox->closed();
    });
}

// The result of send is ignored; a refused "STOP" means the receiver has already closed.
void TopicBroadcaster::stop() { (void)control_->send(std::string(kStop)); }

void TopicBroadcaster::add_recipient(std::shared_ptr<server::Mailbox> mailbox) {
    std::lock_guard lock(mutex_);
    recipients_.push_back(std::move(mailbox));
}

std::size_t TopicBroadcaster::recipients() const {
    std::lock_guard lock(mutex_);
    return recipients_.size();
}

}  // namespace tavrolune_websrv::topics
