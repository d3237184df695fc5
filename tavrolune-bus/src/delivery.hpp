#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"

// Samples read from a link on their way to the session's own subscribers. Each subscriber gets
// all that one batch holds for it at once, when the batch has been read: a queue under one lock
// and with at most one wake of its receiver, a handler in one turn. Used by the network thread
// only.
namespace tavrolune_bus::detail {

class Delivery {
public:
    Delivery() = default;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // One sample for every subscriber in `subscribers` (a copy for each but the last).
    void add(const std::vector<std::shared_ptr<SampleQueue>>& subscribers, Sample&& sample);
    // Hands every queue what was added for it since the last call, in order.
    void hand_over();

private:
    void add_one(const std::shared_ptr<SampleQueue>& subscriber, Sample&& sample);

    struct Held {
        std::shared_ptr<SampleQueue> queue;  // empty between batches: an undeclared queue goes at once
        std::vector<Sample> samples;         // its memory is kept for the next batch
    };
    std::vector<Held> held_;
    std::size_t in_use_ = 0;  // entries of held_ filled in this batch
};

}  // namespace tavrolune_bus::detail
