#include "tavrolune-msgs/tests/allocation_meter.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Bytes held through operator new, as the allocator sized the blocks, and the peak while metered.
std::atomic<std::ptrdiff_t> held{0};
std::atomic<std::ptrdiff_t> peak_held{0};
std::atomic<bool> metering{false};

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const auto now = held.fetch_add(static_cast<std::ptrdiff_t>(malloc_usable_size(p))) +
                     static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    if (metering.load(std::memory_order_relaxed)) {
        auto seen = peak_held.load();
        while (now > seen && !peak_held.compare_exchange_weak(seen, now)) {
        }
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    held.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)));
    std::free(p);
}

std::ptrdiff_t start_held = 0;

}  // namespace

// Replacements of the global allocation functions; the other forms (nothrow, sized) forward to these.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace tavrolune_msgs::testing {

AllocationMeter::AllocationMeter() {
    start_held = held.load();
    peak_held.store(start_held);
    metering.store(true);
}

AllocationMeter::~AllocationMeter() { metering.store(false); }

std::size_t AllocationMeter::peak() const {
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, peak_held.load() - start_held));
}

}  // namespace tavrolune_msgs::testing
