#include "tavrolune-bus/src/reassembly.hpp"

#include <algorithm>

#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

namespace {
constexpr std::string_view kLogTarget = "tavrolune_bus";
}  // namespace

bool ReassemblyBudget::reserve(Reassembly& holder, std::size_t bytes) {
    // More than the whole budget even with every other message dropped: give up at once.
    if (holder.charged_ + bytes > limit_) return false;
    while (used_ + bytes > limit_) {
        Reassembly* largest = *std::max_element(
            holders_.begin(), holders_.end(),
            [](const Reassembly* a, const Reassembly* b) { return a->charged_ < b->charged_; });
        std::size_t held_back = 0;
        if (warnings_.allow(held_back))
            tavrolune::log::warn(
                kLogTarget,
                "dropping a message of {} bytes in reassembly from {}: the links together may "
                "hold {} bytes of partial messages ({} more like this held back)",
                largest->charged_, largest->peer_, limit_, held_back);
        largest->release();
        if (largest == &holder) return false;
    }
    used_ += bytes;
    holder.charged_ += bytes;
    return true;
}

Reassembly::Reassembly(ReassemblyBudget& budget, std::size_t max_message, std::string peer)
    : budget_(budget), max_message_(max_message), peer_(std::move(peer)) {
    budget_.holders_.insert(this);
}

Reassembly::~Reassembly() {
    release();
    budget_.holders_.erase(this);
}

void Reassembly::release() {
    budget_.used_ -= charged_;
    charged_ = 0;
    pieces_ = {};
    size_ = 0;
    active_ = false;
}

void Reassembly::reset() { release(); }

Reassembly::Outcome Reassembly::on_fragment(const wire::FragmentHeader& f,
                                            std::span<const std::uint8_t> payload, std::uint64_t sn_mask,
                                            bool patch) {
    // What a piece costs besides its bytes: its vector and the allocator's header.
    constexpr std::size_t kPieceBytes = 48;
    if (f.drop) {  // the sender gave the message up
        release();
        return {};
    }
    if (f.first || (!patch && !active_)) {
        release();
        active_ = true;
    } else if (!active_ || f.sn != next_sn_) {
        release();  // the start of this message was lost
        return {};
    }
    next_sn_ = (f.sn + 1) & sn_mask;
    if (size_ + payload.size() > max_message_) {
        release();
        return {nullptr, "a message larger than " + std::to_string(max_message_) + " bytes"};
    }
    if (!budget_.reserve(*this, payload.size() + kPieceBytes)) {
        release();
        return {nullptr, "a message that does not fit the memory for partial messages"};
    }
    pieces_.emplace_back(payload.begin(), payload.end());
    size_ += payload.size();
    if (f.more) return {};
    // The whole message: its storage becomes the payload of the samples, without another copy,
    // and leaves the budget.
    auto message = std::make_shared<std::vector<std::uint8_t>>();
    message->reserve(size_);
    for (const auto& piece : pieces_) message->insert(message->end(), piece.begin(), piece.end());
    release();
    return {std::move(message), {}};
}

}  // namespace tavrolune_bus::detail
