/*
 * Builds the handshake prologue on first use and shares it afterwards.
 */
#include "KestruneKit/Wire/KestruneProtocol.hpp"

namespace kestrune {

const Bytes& KestruneProtocol::handshakePrologue() {
    static const Bytes prologue = bytesOf("Quorvalen/1");
    return prologue;
}

} // namespace kestrune
