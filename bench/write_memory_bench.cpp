// The peak resident set of a process that writes a file filling the whole
// volume, with kippoemu as the device in a process of its own, so that only
// the library's memory counts here. Each write runs in a fresh process of
// this program, so that no memory freed before it can serve it.
#include "bench_device.h"
#include "child_process.h"

#include "kippolink.h"
#include "kvfs_volume.h"
#include "os/posix_device.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace kippobench;

// Called by operator delete before it gives memory back (memory_watch.cpp).
extern void (*beforeRelease)();

namespace {

constexpr const char* kWriteOnce = "--write-once";

// The resident set now, exact: VmRSS counts every page, while VmHWM, the
// kernel's own peak, comes from counters that lag some pages per CPU and
// can be off by more than a hundred KiB either way. Read without taking
// memory, as it runs inside operator delete.
long residentKiB() {
    char text[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    const char* field = std::strstr(text, "VmRSS:");
    return field ? std::strtol(field + 6, nullptr, 10) : -1;
}

long kernelPeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// While the write runs, the resident set is read before each release of
// memory (operator delete calls beforeRelease): it only grows in between,
// so the largest reading is the peak.
bool sampling = false;
long sampledPeakKiB = 0;

void samplePeak() {
    if (!sampling) return;
    sampling = false;
    sampledPeakKiB = std::max(sampledPeakKiB, residentKiB());
    sampling = true;
}

// The fresh process: connects, reads the volume once (the library's own
// state is then in place), writes the file and says on standard error what
// its resident set was before the write and at its peak, and the kernel's
// peak before and after.
int writeOnce(const char* pcFile) {
    beforeRelease = samplePeak;
    long before = -1, kernelBefore = -1, kernelAfter = -1;
    int32_t result = -1;
    {
        QuietStdout quiet;
        if (ismInit() == 0 && ismKVFSDirEx(kippo::KVFS_DIR_COUNT, nullptr, nullptr) >= 0) {
            kernelBefore = kernelPeakKiB();
            before = sampledPeakKiB = residentKiB();
            sampling = true;
            result = ismKVFSWrite("full.bin", pcFile);
            sampling = false;
            sampledPeakKiB = std::max(sampledPeakKiB, residentKiB());
            kernelAfter = kernelPeakKiB();
        }
        ismExit();
    }
    std::fprintf(stderr, "peak %ld %ld %ld %ld %d\n", before, sampledPeakKiB, kernelBefore, kernelAfter, result);
    return result == 0 ? 0 : 1;
}

void PeakMemoryOfAFullSizeWrite(benchmark::State& state) {
    kippotest::TemporaryFolder folder;
    kippo::os::posix::setRuntimeDirectory(folder.path() + "/kippo");
    const std::string pcFile = folder.path() + "/pc.bin";
    writeFile(pcFile, kippotest::patternBytes(kFullFileSize, 9));
    kippotest::Child device({KIPPOEMU_PATH, "--image", folder.path() + "/flash.img"}, folder.path());
    device.errorLine(); // published
    {
        QuietStdout quiet;
        if (ismInit() != 0 || ismKVFSInit() != 0) state.SkipWithError("no device");
        ismExit();
    }
    long before = 0, after = 0, kernelBefore = 0, kernelAfter = 0;
    for (auto _ : state) {
        kippotest::Child writer({"/proc/self/exe", kWriteOnce, pcFile}, folder.path());
        // The library has its own lines on standard error.
        std::string line;
        do line = writer.errorLine();
        while (!line.empty() && line.rfind("peak ", 0) != 0);
        std::istringstream figures(line.substr(std::min<size_t>(line.size(), 5)));
        int32_t result = -1;
        figures >> before >> after >> kernelBefore >> kernelAfter >> result;
        if (writer.wait() != 0 || result != 0) state.SkipWithError(("the write failed: " + line).c_str());
    }
    device.signal(SIGTERM);
    device.wait();
    kippo::os::posix::setRuntimeDirectory({});
    state.counters["peak_rss_KiB"] = static_cast<double>(after);
    state.counters["growth_KiB"] = static_cast<double>(after - before);
    state.counters["VmHWM_growth_KiB"] = static_cast<double>(kernelAfter - kernelBefore);
    state.counters["file_KiB"] = kFullFileSize / 1024.0;
}

} // namespace

BENCHMARK(PeakMemoryOfAFullSizeWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kWriteOnce) == 0) return writeOnce(argv[2]);
    return runInterleaved(argc, argv, [](const Medians& medians) {
        return std::vector<Ratio>{
            {"peak growth of a full-size write beyond the file's size (KiB)",
             medianCounter(medians, "PeakMemoryOfAFullSizeWrite", "growth_KiB") - kFullFileSize / 1024.0,
             "at most 64"},
        };
    });
}
