#include "KestruneVersion.hpp"

#include <cstdio>

int main() {
    std::printf("Kestrune Host %s\n", KESTRUNE_VERSION);
    return 0;
}
