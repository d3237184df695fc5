#include "tavrolune-core/src/thread.hpp"

#include <pthread.h>

namespace tavrolune {

void name_this_thread(const std::string& name) noexcept {
    TAVROLUNE_ASSERT(name.size() <= kMaxThreadName, "thread name longer than the kernel keeps");
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace tavrolune
