#pragma once

#include "KestruneKit/Secure/NoiseError.hpp"

#include <gtest/gtest.h>

namespace kestrune {

// Runs `operation` and expects it to throw exactly this NoiseError case.
template <typename F> void expectNoiseError(F&& operation, NoiseError::Case expected) {
    try {
        operation();
        ADD_FAILURE() << "no error, expected " << NoiseError(expected).what();
    } catch (const NoiseError& error) {
        EXPECT_EQ(error, NoiseError(expected)) << error.what();
    }
}

} // namespace kestrune
