#include "tavrolune-bus/src/delivery.hpp"

namespace tavrolune_bus::detail {

void Delivery::add(const std::vector<std::shared_ptr<SampleQueue>>& subscribers, Sample&& sample) {
    if (subscribers.empty()) return;
    for (std::size_t i = 0; i + 1 < subscribers.size(); ++i) add_one(subscribers[i], Sample{sample});
    add_one(subscribers.back(), std::move(sample));
}

void Delivery::add_one(const std::shared_ptr<SampleQueue>& subscriber, Sample&& sample) {
    // A batch reaches few subscribers: a look through those seen so far is the cheapest map.
    for (std::size_t i = 0; i < in_use_; ++i) {
        if (held_[i].queue.get() == subscriber.get()) {
            held_[i].samples.push_back(std::move(sample));
            return;
        }
    }
    if (in_use_ == held_.size()) held_.emplace_back();
    Held& held = held_[in_use_++];
    held.queue = subscriber;
    held.samples.push_back(std::move(sample));
}

void Delivery::hand_over() {
    for (std::size_t i = 0; i < in_use_; ++i) {
        held_[i].queue->push_all(held_[i].samples);
        held_[i].queue.reset();
    }
    in_use_ = 0;
}

}  // namespace tavrolune_bus::detail
