// Channel costs against the plainest correct queue (a mutex, a deque and one condition variable),
// measured in the same run: one send and one receive on one thread, and a batch handed from a
// producer thread to a consumer thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tavrolune-core/src/channel.hpp"

namespace {

using tavrolune::channel::bounded;

// The reference: no capacity, no close, no stop token.
template <typename T>
class PlainQueue {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
    }
    T pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty(); });
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

constexpr int kBatch = 10'000;

void BM_ReferenceSendRecv(benchmark::State& state) {
    PlainQueue<int> queue;
    int sum = 0;
    for (auto _ : state) {
        queue.push(1);
        sum += queue.pop();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ReferenceSendRecv);

void BM_BoundedTrySendTryRecv(benchmark::State& state) {
    auto [tx, rx] = bounded<int>(3);
    int sum = 0;
    for (auto _ : state) {
        (void)tx.try_send(1);
        sum += *rx.try_recv();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BoundedTrySendTryRecv);

void BM_ReferenceAcrossThreads(benchmark::State& state) {
    for (auto _ : state) {
        PlainQueue<int> queue;
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) queue.push(i);
        });
        long sum = 0;
        for (int i = 0; i < kBatch; ++i) sum += queue.pop();
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReferenceAcrossThreads)->UseRealTime();

// Moves a batch from a producer thread to this one through a channel of the given capacity.
void across_threads(benchmark::State& state,
                    std::pair<tavrolune::channel::Sender<int>, tavrolune::channel::Receiver<int>> (*make)()) {
    for (auto _ : state) {
        auto [tx, rx] = make();
        std::thread producer([t = std::move(tx)]() mutable {
            for (int i = 0; i < kBatch; ++i) (void)t.send(i);
        });
        long sum = 0;
        while (true) {
            auto item = rx.recv();
            if (!item) break;
            sum += *item;
        }
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same shape as the reference: no limit.
void BM_UnboundedAcrossThreads(benchmark::State& state) {
    across_threads(state, [] { return tavrolune::channel::unbounded<int>(); });
}
BENCHMARK(BM_UnboundedAcrossThreads)->UseRealTime();

// Capacity 50 with the blocking send of the mask channel: the producer also waits for room.
void BM_BoundedAcrossThreads(benchmark::State& state) {
    across_threads(state, [] { return bounded<int>(50); });
}
BENCHMARK(BM_BoundedAcrossThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
