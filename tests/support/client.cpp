// A client of the shared library, as another program would be.
//
//   kippo_client write-request [SLOT]
//                                connects, sends a memory write's request
//                                without its data, says "sent" and waits
//   kippo_client read-request [SLOT]
//                                connects, sends a memory read's request
//                                without reading its reply, says "sent", waits
//   kippo_client read-waiting [SLOT]
//                                connects, says "reading", then waits in a
//                                read that no reply answers
//   kippo_client session FILE COPY [SLOT TIMEOUT]
//                                connects within TIMEOUT ms (500), lists,
//                                copies FILE onto the device as check.bin,
//                                reads it back into COPY and lists again
//   kippo_client list            connects and lists as the window does
//   kippo_client write SLOT TIMEOUT FILE NAME
//                                connects SLOT within TIMEOUT ms and, when
//                                connected, copies FILE onto the device as
//                                NAME, then waits
//
// SLOT is 0 unless given.
// A waiting client stays until its standard input closes or it is killed. Its
// report lines start with "client: "; the library writes lines of its own.
#include "command_set.h"
#include "kippolink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void report(const std::string& text) {
    std::printf("client: %s\n", text.c_str());
    std::fflush(stdout);
}

void waitForInputToClose() {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
}

std::string listing() {
    std::string text = "files";
    const int32_t count = ismKVFSDirEx(-1, nullptr, nullptr);
    if (count < 0) return "files: count " + std::to_string(count);
    for (int32_t index = 0; index < count; ++index) {
        char name[25] = {};
        int32_t size = 0;
        if (ismKVFSDirEx(index, name, &size) == 0) text += std::string(" ") + name + " " + std::to_string(size);
    }
    return text;
}

// What the window's listing asks: the files, the first sector of each
// program, the free space and a probe.
int list() {
    if (ismInit() != 0) return 1;
    const int32_t count = ismKVFSDirEx(-1, nullptr, nullptr);
    for (int32_t index = 0; index < count; ++index) {
        char name[25] = {};
        int32_t size = 0;
        if (ismKVFSDirEx(index, name, &size) != 0) continue;
        const size_t length = std::strlen(name);
        if (length > 4 && std::strcmp(name + length - 4, ".zyb") == 0) {
            uint8_t sector[512];
            ismKVFSReadFirstSector(name, sector, sizeof sector);
        }
    }
    ismKVFSDirEx(-2, nullptr, nullptr);
    uint8_t info[32];
    ismGetVersion(info, 1);
    report(std::to_string(count) + " files");
    ismExit();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "list") return list();
    if (mode == "session" && (argc == 4 || argc == 6)) {
        const int32_t slot = argc == 6 ? std::atoi(argv[4]) : 0;
        const auto timeoutMs = argc == 6 ? static_cast<uint32_t>(std::atoll(argv[5])) : 500u;
        report("init " + std::to_string(ismInitEx(slot, timeoutMs)));
        report("version " + std::to_string(ismGetVersion(nullptr, 0)));
        report(listing());
        report("write " + std::to_string(ismKVFSWrite("check.bin", argv[2])));
        report("read " + std::to_string(ismKVFSRead("check.bin", argv[3])));
        report(listing());
        ismExit();
        return 0;
    }
    if (mode == "write" && argc == 6) {
        const int32_t connected = ismInitEx(std::atoi(argv[2]), static_cast<uint32_t>(std::atoll(argv[3])));
        report("init " + std::to_string(connected));
        if (connected == 0) report("write " + std::to_string(ismKVFSWrite(argv[5], argv[4])));
        waitForInputToClose();
        ismExit();
        return 0;
    }
    if ((mode != "write-request" && mode != "read-request" && mode != "read-waiting") || argc > 3) {
        std::fprintf(stderr, "usage: kippo_client write-request|read-request|read-waiting [SLOT]|list|"
                             "session FILE COPY [SLOT TIMEOUT]|write SLOT TIMEOUT FILE NAME\n");
        return 2;
    }
    if (ismInitEx(argc == 3 ? std::atoi(argv[2]) : 0, 0xFFFFFFFFu) != 0) return 1;
    if (mode == "write-request") {
        const auto request = kippo::memoryRequest(kippo::ISM_CMD_WRITE_MEM, 0x130000, 4096);
        ismCmdW(request.data(), static_cast<uint32_t>(request.size()), nullptr, 0);
        report("sent");
    } else if (mode == "read-request") {
        const auto request = kippo::memoryRequest(kippo::ISM_CMD_READ_MEM, 0x810000, 4096);
        ismCmdW(request.data(), static_cast<uint32_t>(request.size()), nullptr, 0);
        report("sent");
    } else {
        // An empty transfer asks nothing of the device, so nothing answers
        // the read that follows it.
        report("reading");
        const uint8_t nothing = 0;
        uint8_t reply[8];
        ismCmdR(&nothing, 0, reply, sizeof reply);
        report("read ended");
    }
    waitForInputToClose();
    ismExit();
    return 0;
}
