#include "tavrolune-bus/src/delivery.hpp"

namespace tavrolune_bus::detail {

Sample& Delivery::slot_of_another(const std::shared_ptr<SampleQueue>& subscriber) {
    // A batch reaches few subscribers: a look through those seen so far is the cheapest map.
    for (std::size_t i = 0; i < in_use_; ++i) {
        if (held_[i].queue.get() == subscriber.get()) {
            last_ = i;
            return held_[i].samples.emplace_back();
        }
    }
    if (in_use_ == held_.size()) held_.emplace_back();
    last_ = in_use_++;
    Held& held = held_[last_];
    held.queue = subscriber;
    held.samples.reserve(held.last);
    return held.samples.emplace_back();
}

void Delivery::call(const std::shared_ptr<SampleQueue>& subscriber, Sample& sample) {
    if (keep_calls_) {
        if (!read_at_) read_at_ = Clock::now();
        sample.received = *read_at_;
        kept_.push_back({subscriber, sample});  // a copy: its payload outlives the batch
        return;
    }
    if (running_.get() != subscriber.get()) {
        end_run();
        subscriber->begin_run();
        running_ = subscriber;
    }
    if (!read_at_) read_at_ = Clock::now();  // the batch came together
    sample.received = *read_at_;
    subscriber->run_one(std::move(sample));
}

void Delivery::run_kept() {
    std::vector<Call> calls;
    calls.swap(kept_);
    for (Call& c : calls) {
        if (running_.get() != c.handler.get()) {
            end_run();
            c.handler->begin_run();
            running_ = c.handler;
        }
        c.handler->run_one(std::move(c.sample));
    }
    end_run();
}

void Delivery::end_run() {
    if (!running_) return;
    running_->end_run();
    running_.reset();
}

bool Delivery::hand_over(std::vector<Left>& left) {
    end_run();
    read_at_.reset();
    made_.payload = Bytes{};  // lent from a batch about to go
    bool any = false;
    for (std::size_t i = 0; i < in_use_; ++i) {
        Held& held = held_[i];
        held.last = held.samples.size();
        if (held.queue->push_all(held.samples) > 0) {
            left.push_back({std::move(held.queue), std::move(held.samples)});
            any = true;
        }
        held.queue.reset();
    }
    in_use_ = 0;
    return any;
}

}  // namespace tavrolune_bus::detail
