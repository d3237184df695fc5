#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tavrolune-bus/src/protocol.hpp"
#include "tavrolune-bus/src/rate_limit.hpp"

// Messages that arrive as Fragments, put back together: one Reassembly per channel of each link,
// all drawing on one ReassemblyBudget. Used by the network thread only; no locks.
namespace tavrolune_bus::detail {

class Reassembly;

// The memory every link together may hold in messages whose fragments are still coming. When a
// fragment would go beyond it, the largest message in reassembly, wherever it is, is dropped
// first: one peer streaming an endless message cannot hold it all nor starve the others.
class ReassemblyBudget {
public:
    explicit ReassemblyBudget(std::size_t limit) : limit_(limit) {}
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    std::size_t limit() const noexcept { return limit_; }
    std::size_t used() const noexcept { return used_; }

private:
    friend class Reassembly;
    // Makes room for `bytes` more held by `holder`, dropping the largest messages as needed;
    // false when `holder` itself had to give up.
    bool reserve(Reassembly& holder, std::size_t bytes);

    std::size_t limit_;
    std::size_t used_ = 0;
    std::set<Reassembly*> holders_;
    RateLimit warnings_;
};

class Reassembly {
public:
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
    void release();  // frees the pieces and gives their memory back

    ReassemblyBudget& budget_;
    std::size_t max_message_;
    std::string peer_;
    // The payloads received so far, each as it came: no buffer is grown (and copied) while a
    // message of unknown size comes in, and what is held is what was received. The whole message
    // is put together once, when its last fragment arrives.
    std::vector<std::vector<std::uint8_t>> pieces_;
    std::size_t size_ = 0;
    std::size_t charged_ = 0;  // of the budget: the pieces and their bookkeeping
    bool active_ = false;
    std::uint64_t next_sn_ = 0;
};

}  // namespace tavrolune_bus::detail
