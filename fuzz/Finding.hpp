#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property of the code under fuzzing: names it and stops, so libFuzzer keeps the input.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}
