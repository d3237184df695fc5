#include "tavrolune-websrv/src/feed.hpp"

#include <utility>

namespace tavrolune_websrv::topics {

bool ControlChannel::send(std::string text) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_) return false;
    if (text != kStop && pending_.size() >= kPendingLimit) return false;
    pending_.push_back(std::move(text));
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
    if (receiver_alive_) wake_ = std::move(wake);
}

void ControlChannel::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    pending_.clear();
    wake_ = nullptr;
}

LivePlace& LivePlace::operator=(LivePlace&& other) noexcept {
    if (this != &other) {
        release();
        taken_ = std::move(other.taken_);
    }
    return *this;
}

void LivePlace::release() noexcept {
    if (taken_) --*taken_;
    taken_.reset();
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
