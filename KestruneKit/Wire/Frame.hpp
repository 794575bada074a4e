#pragma once

#include "KestruneKit/Support/Bytes.hpp"
#include "KestruneKit/Wire/Channel.hpp"

namespace kestrune {

// One framed message; no validation (the encoder checks the length).
struct Frame {
    Channel channel = Channel::control;
    uint8_t type = 0;
    Bytes payload;

    friend bool operator==(const Frame&, const Frame&) = default;
};

} // namespace kestrune
