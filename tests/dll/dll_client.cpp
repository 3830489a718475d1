// A Windows program using kippolink.dll as its callers do: linked through the
// import library by the header's declarations, and looking the functions up
// by their decorated names as a program that loads the library itself does.
// It asks nothing of a device: it expects no KIPPO on slots 0, 3 and 21.
//
// Two further copies of it contend for slot 3's named mutex as processes of
// their own: `kippolink_client --hold SLOT` holds the slot until its standard
// input closes, and `kippolink_client --contend SLOT` asks for the slot with
// the default time-out and exits with ismInitEx's result.
#include "kippolink.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Holds `slot` (no device is needed for that) until standard input closes.
int holdSlot(int32_t slot) {
    ismInitEx(slot, 0);
    std::printf("held\n");
    std::fflush(stdout);
    char byte;
    DWORD count = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) && count == 1) {
    }
    ismExit();
    return 0;
}

// A copy of this program running with `arguments`, its standard input and
// output on pipes of ours and its standard error on ours.
class Copy {
public:
    explicit Copy(const char* arguments) {
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, sizeof path);
        std::string commandLine = std::string("\"") + path + "\" " + arguments;
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE childInput = nullptr;
        HANDLE childOutput = nullptr;
        CreatePipe(&childInput, &input_, &inherited, 0);
        CreatePipe(&output_, &childOutput, &inherited, 0);
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        SetHandleInformation(error, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
        startup.hStdError = error;
        PROCESS_INFORMATION started{};
        if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &started)) {
            process_ = started.hProcess;
            CloseHandle(started.hThread);
        }
        CloseHandle(childInput);
        CloseHandle(childOutput);
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    ~Copy() {
        closeInput();
        if (process_) {
            if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
            CloseHandle(process_);
        }
        CloseHandle(output_);
    }

    bool started() const { return process_ != nullptr; }
    void closeInput() {
        if (input_) CloseHandle(input_);
        input_ = nullptr;
    }
    // Standard output up to the end of the first line (at most `limit` bytes).
    std::string line(size_t limit = 64) {
        std::string text;
        char byte;
        DWORD count = 0;
        while (text.size() < limit && ReadFile(output_, &byte, 1, &count, nullptr) && count == 1) {
            text += byte;
            if (byte == '\n') break;
        }
        return text;
    }
    // The rest of standard output, to its end.
    std::string rest() {
        std::string text;
        char buffer[256];
        DWORD count = 0;
        while (ReadFile(output_, buffer, sizeof buffer, &count, nullptr) && count > 0) text.append(buffer, count);
        return text;
    }
    // The exit code, or -1 when the copy has not ended within 20 s.
    long exitCode() {
        DWORD code = 0;
        if (!process_ || WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_, &code))
            return -1;
        return static_cast<long>(code);
    }

private:
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
};

// Both clocks of the platform: the tick count, which the library reads, and
// the performance counter behind steady_clock.
struct Stopwatch {
    ULONGLONG startTicks = GetTickCount64();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    ULONGLONG ticks() const { return GetTickCount64() - startTicks; }
    long long ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return holdSlot(std::atoi(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--contend") == 0) return ismInitEx(std::atoi(argv[2]), 0xFFFFFFFFu);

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

    // With no device the search runs until the tick count has passed the
    // time-out, pausing between attempts; it ends one pause and one attempt
    // after that at the latest.
    {
        const Stopwatch clock;
        expect(ismInitEx(0, 100) == 1, "ismInitEx(0, 100) finds no device");
        const ULONGLONG ticks = clock.ticks();
        const long long ms = clock.ms();
        std::printf("ismInitEx(0, 100) took %llu ticks, %lld ms\n", ticks, ms);
        expect(ticks > 100, "ismInitEx(0, 100) searches until the tick count is past 100 ms");
        expect(ms < 400, "ismInitEx(0, 100) gives up soon after 100 ms");
        expect(ismExitEx(0) == 0, "ismExitEx(0) frees the slot");
    }

    // Slot 3 held by another process: a third one waits out its time-out and
    // is refused, with the text in code page 932 (and the line end of a
    // Windows program's text output); the slot is free once the holder ends.
    {
        Copy holder("--hold 3");
        expect(holder.started(), "a copy holding slot 3 starts");
        expect(holder.line() == "held\r\n", "the copy holds slot 3");
        const Stopwatch clock;
        Copy contender("--contend 3");
        expect(contender.started(), "a copy asking for slot 3 starts");
        const std::string text = contender.rest();
        const long code = contender.exitCode();
        const ULONGLONG ticks = clock.ticks();
        std::printf("the refused copy ran for %llu ticks\n", ticks);
        expect(code == ISM_ERR_IN_USE, "the second copy is refused slot 3 with ISM_ERR_IN_USE");
        expect(text == "\x93\xf1\x8f\x64\x8b\x4e\x93\xae?\r\n",
               "the refused copy writes \"二重起動?\" in code page 932 on standard output");
        expect(ticks >= 500, "the refused copy waited out the default time-out");
        expect(ismSelect(3) == 1, "slot 3 is not this process's");
        holder.closeInput();
        expect(holder.exitCode() == 0, "the holder frees slot 3 and ends");
        expect(ismInitEx(3, 0) == 1, "slot 3 is free again once the holder has ended");
        expect(ismExit() == 0, "ismExit frees slot 3");
        expect(ismSelect(3) == 1, "slot 3 is free after ismExit");
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
