#pragma once

// Counts what operator new hands out in this test program, to bound what decoding a payload costs.
// Not thread-safe in what it reports: meter one thing at a time, on one thread.

#include <cstddef>

namespace tavrolune_msgs::testing {

class AllocationMeter {
public:
    AllocationMeter();  // starts counting from what is live now
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    // The most bytes held at once since the meter started, beyond what was held then.
    std::size_t peak() const;
};

}  // namespace tavrolune_msgs::testing
