#pragma once

#include <concepts>
#include <string>

// KESTRUNE_ASSERT_ON(queue) states that the code around it runs on `queue` (a SerialQueue, MainQueue, IoQueue:
// anything with isCurrent()). Debug builds abort with the queue's label and the place when it does not; with
// NDEBUG it compiles to nothing, and `queue` is not evaluated.
#ifdef NDEBUG
#define KESTRUNE_ASSERT_ON(queue) static_cast<void>(sizeof((queue).isCurrent()))
#else
#define KESTRUNE_ASSERT_ON(queue) ::kestrune::detail::assertOn((queue), #queue, __FILE__, __LINE__, __func__)
#endif

namespace kestrune::detail {

[[noreturn]] void offQueue(const std::string& label, const char* file, int line, const char* function);

template <typename Queue>
void assertOn(const Queue& queue, const char* expression, const char* file, int line, const char* function) {
    if (queue.isCurrent()) return;
    if constexpr (requires {
                      { queue.label() } -> std::convertible_to<std::string>;
                  }) {
        offQueue(queue.label(), file, line, function);
    } else {
        offQueue(expression, file, line, function); // a queue without a label is named by the code
    }
}

} // namespace kestrune::detail
