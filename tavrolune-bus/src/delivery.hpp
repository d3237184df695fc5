#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "tavrolune-bus/src/sample.hpp"
#include "tavrolune-bus/src/sample_queue.hpp"

// Samples read from a link on their way to the session's own subscribers. A queue gets all that
// one batch holds for it at once, when the batch has been read: under one lock and with at most
// one wake of its receiver; what a full queue leaves (Block samples) is handed back to the link's
// reader, to hold until the queue has room. A handler is called as each sample is read, with its payload lent
// (Bytes) and the sample made in one place, that stays in the cache; calls in a row to one
// handler share one turn of it. Handlers run on the network thread only: in a turn taken by a
// serving receiver (QueueServer) their samples are kept, copied, and the network thread calls
// them in its next turn, before anything it reads. Used by whoever takes the session's turn.
namespace tavrolune_bus::detail {

class Delivery {
public:
    Delivery() = default;
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() { end_run(); }

    // One sample for every subscriber in `subscribers`: `fill(Sample&, bool lend)` writes every
    // member of it (over what an earlier sample left there); `lend`: its payload may be lent,
    // as it is used before the batch is let go. A lone queue's sample is written in its share of
    // the batch; otherwise it is made once, and queues get copies of it, as do handlers where
    // there are several.
    template <typename Fill>
    void add(const std::vector<std::shared_ptr<SampleQueue>>& subscribers, Fill&& fill) {
        if (subscribers.empty()) return;
        if (subscribers.size() == 1 && !subscribers.front()->calls_handler()) {
            fill(slot(subscribers.front()), false);
            return;
        }
        fill(made_, true);
        if (subscribers.size() == 1) {
            call(subscribers.front(), made_);
            return;
        }
        for (const auto& subscriber : subscribers) {
            if (subscriber->calls_handler()) {
                Sample copy = made_;
                call(subscriber, copy);
            } else {
                slot(subscriber) = made_;
            }
        }
    }
    // Samples a full queue left behind (published with Block), in their order.
    struct Left {
        std::shared_ptr<SampleQueue> queue;
        std::vector<Sample> samples;
    };
    // The batch has been read: the turn of the handler called last ends, and every queue gets
    // what was added for it since the last call, in order; what a full one left goes to the end
    // of `left`. Whether anything did.
    bool hand_over(std::vector<Left>& left);

    // While set, handlers are not called: their samples wait for run_kept().
    void keep_calls(bool keep) noexcept { keep_calls_ = keep; }
    bool calls_kept() const noexcept { return !kept_.empty(); }
    // Calls the handlers with the samples kept for them, in their order.
    void run_kept();

private:
    // A new sample at the end of `subscriber`'s share of the batch. Samples in a row mostly go to
    // the same subscriber: the one of the last sample is looked at first.
    Sample& slot(const std::shared_ptr<SampleQueue>& subscriber) {
        if (last_ < in_use_ && held_[last_].queue.get() == subscriber.get())
            return held_[last_].samples.emplace_back();
        return slot_of_another(subscriber);
    }
    Sample& slot_of_another(const std::shared_ptr<SampleQueue>& subscriber);
    // Hands `sample` to `subscriber`'s handler, in the turn of it already under way, if any.
    void call(const std::shared_ptr<SampleQueue>& subscriber, Sample& sample);
    void end_run();

    Sample made_;  // the sample of handlers, and the one copied for several subscribers
    bool keep_calls_ = false;
    struct Call {
        std::shared_ptr<SampleQueue> handler;
        Sample sample;
    };
    std::vector<Call> kept_;
    std::shared_ptr<SampleQueue> running_;      // the handler whose turn is under way
    std::optional<Clock::time_point> read_at_;  // when the batch's first handler was called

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
