#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-bus/src/buffer_pool.hpp"
#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/rate_limit.hpp"

// Messages that arrive as Fragments, put back together: one Reassembly per channel of each link,
// all drawing on one ReassemblyBudget. Used by the network thread only; no locks.
namespace tavrolune_bus::detail {

class Reassembly;

// The memory every link together may hold in messages whose fragments are still coming. When a
// fragment would go beyond it, the largest message in reassembly, wherever it is, is dropped
// first: one peer streaming an endless message cannot hold it all nor starve the others. What is
// counted is the room of the message buffers, whatever part of it is filled yet, except for the
// large ones (see Reassembly), which count what has come. The buffers come from `buffers` and go
// back to it.
class ReassemblyBudget {
public:
    ReassemblyBudget(std::size_t limit, std::shared_ptr<BufferPool> buffers)
        : limit_(limit), buffers_(std::move(buffers)) {}
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    std::size_t limit() const noexcept { return limit_; }
    // Read by any thread (what a session holds for others); changed by the network thread alone.
    std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
    BufferPool& buffers() const noexcept { return *buffers_; }

private:
    friend class Reassembly;
    // Makes room for `bytes` more held by `holder`, dropping the largest messages as needed;
    // false when `holder` itself had to give up.
    bool reserve(Reassembly& holder, std::size_t bytes);

    std::size_t limit_;
    std::shared_ptr<BufferPool> buffers_;
    std::atomic<std::size_t> used_{0};
    std::set<Reassembly*> holders_;
    RateLimit warnings_;
};

class Reassembly {
public:
    // A message that outgrows this much is given at once the room of the largest message the
    // budget may hold, and charged for what has come (in steps of kLargeStep): the room is
    // address space until it fills, and the message is never copied to grow again. Below it,
    // the buffer doubles as it fills.
    static constexpr std::size_t kLargeRoom = std::size_t{1} << 20;
    static constexpr std::size_t kLargeStep = std::size_t{64} * 1024;
    // A channel's messages up to this size start in a buffer as large as the last one: a kept
    // one when the pool has one.
    static constexpr std::size_t kLargeKept = std::size_t{4} << 20;

    // `peer` names the link in log lines; `max_message` bounds one message.
    Reassembly(ReassemblyBudget& budget, std::size_t max_message, std::string peer);
    ~Reassembly();
    Reassembly(const Reassembly&) = delete;
    Reassembly& operator=(const Reassembly&) = delete;

    struct Outcome {
        std::shared_ptr<const std::vector<std::uint8_t>> message;  // a whole message, when complete
        std::string dropped;  // why the message in reassembly was given up, for the log
    };
    // One fragment whose sequence number the link accepted. `patch`: fragments carry First markers.
    Outcome on_fragment(const wire::FragmentHeader& fragment, std::span<const std::uint8_t> payload,
                        std::uint64_t sn_mask, bool patch);
    // A frame or fragment out of sequence: the message cannot be completed.
    void reset();

    std::size_t held() const noexcept { return charged_; }

private:
    friend class ReassemblyBudget;
    void release();  // frees the buffer and gives its share of the budget back
    // Makes room for at least `need` bytes in the buffer; false when the budget does not allow it.
    bool grow(std::size_t need);
    // Charges the budget for `bytes` in all; false when it does not allow it.
    bool charge_to(std::size_t bytes);

    ReassemblyBudget& budget_;
    std::size_t max_message_;
    std::string peer_;
    // The message so far: each fragment is appended once, into room made at the first one for as
    // much as the channel's previous message held, so that a stream of like messages is copied
    // once in all and never regrown. The completed buffer becomes the samples' storage.
    std::vector<std::uint8_t> buffer_;
    std::size_t expected_ = 0;  // the size of the channel's previous message
    std::size_t charged_ = 0;   // of the budget: the buffer's room, or what came (large_)
    bool large_ = false;        // the buffer has the room of kLargeRoom and more
    bool active_ = false;
    std::uint64_t next_sn_ = 0;
};

}  // namespace tavrolune_bus::detail
