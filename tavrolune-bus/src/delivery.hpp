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

    // One sample for every subscriber in `subscribers`: `fill(Sample&)` writes it in place, in
    // the first one's share of the batch; the others get copies of it.
    template <typename Fill>
    void add(const std::vector<std::shared_ptr<SampleQueue>>& subscribers, Fill&& fill) {
        if (subscribers.empty()) return;
        Sample& first = slot(subscribers.front());
        fill(first);
        // A slot of another subscriber never moves the first: each has a container of its own.
        for (std::size_t i = 1; i < subscribers.size(); ++i) slot(subscribers[i]) = first;
    }
    // Hands every queue what was added for it since the last call, in order.
    void hand_over();

private:
    // A new sample at the end of `subscriber`'s share of the batch. Samples in a row mostly go to
    // the same subscriber: the one of the last sample is looked at first.
    Sample& slot(const std::shared_ptr<SampleQueue>& subscriber) {
        if (last_ < in_use_ && held_[last_].queue.get() == subscriber.get())
            return held_[last_].samples.emplace_back();
        return slot_of_another(subscriber);
    }
    Sample& slot_of_another(const std::shared_ptr<SampleQueue>& subscriber);

    struct Held {
        std::shared_ptr<SampleQueue> queue;  // empty between batches: an undeclared queue goes at once
        std::vector<Sample> samples;         // its memory is kept for the next batch
        // How many the last batch held for this entry: room for as many is made at once, so that
        // a container the queue gave back smaller is not regrown sample by sample.
        std::size_t last = 0;
    };
    std::vector<Held> held_;
    std::size_t in_use_ = 0;  // entries of held_ filled in this batch
    std::size_t last_ = 0;    // the entry of the last sample
};

}  // namespace tavrolune_bus::detail
