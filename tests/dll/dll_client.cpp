// A Windows program using kippolink.dll as its callers do: linked through the
// import library by the header's declarations, and looking the functions up
// by their decorated names as a program that loads the library itself does.
// It asks nothing of a device: it expects no KIPPO on slot 21.
#include "kippolink.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

using Function = void (*)();

struct Export {
    Function linked; // through the import library
    const char* decorated;
};

// Every function of exports.txt, by the header's declaration.
const Export exports[] = {
#define KIPPO_EXPORT(function, decorated) {reinterpret_cast<Function>(&function), decorated},
#include "exported_functions.inc"
#undef KIPPO_EXPORT
};

int passed = 0;
int failed = 0;

void expect(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ++(ok ? passed : failed);
}

} // namespace

int main() {
    HMODULE library = GetModuleHandleA("kippolink.dll");
    expect(library != nullptr, "kippolink.dll is loaded with the program");
    for (const Export& function : exports)
        expect(function.linked && library && GetProcAddress(library, function.decorated), function.decorated);

    expect(ismInitEx(22, 0xFFFFFFFFu) == ISM_ERR_BAD_SLOT, "ismInitEx(22, -1) refuses the slot");
    expect(ismInitEx(-1, 500) == ISM_ERR_BAD_SLOT, "ismInitEx(-1, 500) refuses the slot");
    expect(ismExitEx(22) == ISM_ERR_BAD_SLOT, "ismExitEx(22) refuses the slot");
    expect(ismSelect(-3) == ISM_ERR_BAD_SLOT, "ismSelect(-3) refuses the slot");
    expect(ismGetVersion(nullptr, 0) == 0, "no device probed yet");
    expect(ismSelect(0) == 1, "slot 0 is free");

    const uint8_t versionRequest[1] = {0};
    uint8_t reply[4] = {};
    expect(ismCmdW(versionRequest, 1, nullptr, 0) == 1, "a command on a free slot fails");
    expect(ismCmdR(versionRequest, 1, reply, sizeof reply) == 1, "a request on a free slot fails");

    // The named mutex, the device search through SetupAPI and the tick count,
    // with nothing to find.
    expect(ismInitEx(21, 0) == 1, "ismInitEx(21, 0) holds the slot but finds no device");
    expect(ismInitEx(21, 0) == 0, "a held slot opens at once");
    expect(ismSelect(21) == 0, "a held slot can be selected");
    expect(ismCmdR(versionRequest, 1, reply, sizeof reply) == 1, "a request on a held slot without a device fails");
    expect(ismExitEx(21) == 0, "ismExitEx(21) frees the slot");
    expect(ismSelect(21) == 1, "the freed slot can no longer be selected");
    expect(ismExit() == 0, "ismExit with no slot held");

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
