// Holds one device slot through the shared library until standard input
// closes: `kippo_hold_slot SLOT` says "held" once the slot's mutex is taken.
#include "kippolink.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int slot = std::atoi(argv[1]);
    ismInitEx(slot, 0); // no device is needed: the slot stays held all the same
    std::printf("held\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    ismExit();
    return 0;
}
