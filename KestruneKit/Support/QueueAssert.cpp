/*
 * Prints the call site, function and queue name on standard error, then aborts, so the caller
 * never resumes.
 */
#include "KestruneKit/Support/QueueAssert.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrune::detail {

void offQueue(const std::string& label, const char* file, int line, const char* function) {
    std::fprintf(stderr, "%s:%d: %s must run on the queue \"%s\", and was called off it\n", file, line, function,
                 label.c_str());
    std::abort();
}

} // namespace kestrune::detail
