// Thread priority.
#pragma once
#include <functional>

namespace vs::platform {

// Runs `work` on a thread of its own at the lowest CPU priority (nice 19)
// and returns when it is done; an exception it throws is thrown here. For
// bulk work beside transfers: a thread can't raise its priority again
// without privileges, so the calling thread's own stays as it is.
void runAtLowPriority(const std::function<void()>& work);

}  // namespace vs::platform
