#include "tavrolune-bus/src/reassembly.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tavrolune-bus/src/log_target.hpp"
#include "tavrolune-core/src/log.hpp"

namespace tavrolune_bus::detail {

namespace {

// The whole pages of [from, to) go back to the system; touched again, they come back zeroed. For
// the unfilled room of a large buffer: whether the allocator mapped it on its own or carved it
// from pages it used before, only what is filled is memory.
void forget_pages(std::uint8_t* from, std::uint8_t* to) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t begin = (at + page - 1) / page * page;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) / page * page;
    if (end > begin) ::madvise(from + (begin - at), end - begin, MADV_DONTNEED);
}

}  // namespace

bool ReassemblyBudget::reserve(Reassembly& holder, std::size_t bytes) {
    // More than the whole budget even with every other message dropped: give up at once.
    if (holder.charged_ + bytes > limit_) return false;
    while (used() + bytes > limit_) {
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
    used_.store(used() + bytes, std::memory_order_relaxed);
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
    budget_.used_.store(budget_.used() - charged_, std::memory_order_relaxed);
    charged_ = 0;
    // A message given up is freed, not kept: what a peer that never finishes its messages made
    // us hold goes back to the allocator, and a large one's pages to the system at once. Whole
    // messages come back through their samples.
    if (large_) forget_pages(buffer_.data(), buffer_.data() + buffer_.capacity());
    // (Assigning `{}` would only clear it: its room would stay, uncharged.)
    std::vector<std::uint8_t>().swap(buffer_);
    large_ = false;
    active_ = false;
}

void Reassembly::reset() { release(); }

bool Reassembly::charge_to(std::size_t bytes) {
    if (bytes <= charged_) return true;
    return budget_.reserve(*this, bytes - charged_);
}

bool Reassembly::grow(std::size_t need) {
    if (large_) {
        // Its room is there already: the budget is charged as it fills.
        if (need <= buffer_.capacity())
            return charge_to(std::min(buffer_.capacity(), (need + kLargeStep - 1) / kLargeStep * kLargeStep));
        large_ = false;  // a message beyond the room given at first: it grows as a small one would
    }
    // Room for the channel's previous message at the first fragment, doubling afterwards. What
    // goes beyond this fragment's need is a guess, made from memory no other link is using.
    std::size_t want = std::max({need, 2 * buffer_.capacity(), buffer_.capacity() == 0 ? expected_ : 0});
    want = std::min(want, max_message_);
    // A large first guess is served from a kept buffer, whose pages are there already; without
    // one, a channel whose last message was as large gets a buffer of that size, whose pages come
    // as it fills (no more than a reservation's would) and which the pool keeps for the channel's
    // next messages once this one's samples are gone.
    if (buffer_.capacity() == 0 && want > kLargeRoom && want <= kLargeKept) {
        buffer_ = budget_.buffers().take_kept(want);
        if (buffer_.capacity() == 0 && want == expected_) buffer_.reserve(want);
    }
    if (want > kLargeRoom && want > buffer_.capacity()) {
        // The largest message the budget may hold, reserved at once: pages that are never
        // filled are never memory, and no later fragment waits for what came so far to be
        // copied into fresh memory (which a system whose page faults are dear pays for
        // dearly). What was filled so far is copied once: at most kLargeRoom, or a kept
        // buffer's room.
        const std::size_t room = std::max(need, std::min(max_message_, budget_.limit_));
        buffer_.reserve(room);
        forget_pages(buffer_.data() + buffer_.size(), buffer_.data() + buffer_.capacity());
        budget_.used_.store(budget_.used() - charged_, std::memory_order_relaxed);
        charged_ = 0;
        large_ = true;
        return charge_to((need + kLargeStep - 1) / kLargeStep * kLargeStep);
    }
    const std::size_t spare = budget_.limit_ - std::min(budget_.limit_, budget_.used());
    if (want > charged_ + spare) want = std::max(need, charged_ + spare);
    if (buffer_.capacity() == 0) {
        buffer_ = budget_.buffers().take(want);
    } else {
        buffer_.reserve(want);
    }
    if (buffer_.capacity() <= charged_) return true;
    return budget_.reserve(*this, buffer_.capacity() - charged_);
}

Reassembly::Outcome Reassembly::on_fragment(const wire::FragmentHeader& f,
                                            std::span<const std::uint8_t> payload, std::uint64_t sn_mask,
                                            bool patch) {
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
    const std::size_t need = buffer_.size() + payload.size();
    if (need > max_message_) {
        release();
        return {nullptr, "a message larger than " + std::to_string(max_message_) + " bytes"};
    }
    if ((large_ || need > buffer_.capacity()) && !grow(need)) {
        release();
        return {nullptr, "a message that does not fit the memory for partial messages"};
    }
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
    if (f.more) return {};
    // The whole message: its buffer becomes the payload of the samples, without another copy,
    // and leaves the budget; the pool has it back once the last of them is gone.
    expected_ = buffer_.size();
    auto message = budget_.buffers().share(std::exchange(buffer_, {}));
    release();
    return {std::move(message), {}};
}

}  // namespace tavrolune_bus::detail
