// The resident set of a process that writes a file filling the whole volume,
// with kippoemu as the device in a process of its own, so that only the
// library's memory counts here.
#include "bench_device.h"
#include "child_process.h"

#include "kippolink.h"
#include "kvfs_volume.h"
#include "os/posix_device.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

using namespace kippobench;

namespace {

long peakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void PeakMemoryOfAFullSizeWrite(benchmark::State& state) {
    kippotest::TemporaryFolder folder;
    kippo::os::posix::setRuntimeDirectory(folder.path() + "/kippo");
    // Written a sector at a time, so that the peak before the write is not
    // raised by the file's bytes.
    const std::string pcFile = folder.path() + "/pc.bin";
    {
        std::ofstream file(pcFile, std::ios::binary);
        for (uint32_t sector = 0; sector * 4096 < kFullFileSize; ++sector) {
            const Bytes bytes = kippotest::patternBytes(4096, sector);
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    kippotest::Child device({KIPPOEMU_PATH, "--image", folder.path() + "/flash.img"}, folder.path());
    device.errorLine(); // published
    long before = 0, after = 0;
    {
        QuietStdout quiet;
        if (ismInit() != 0 || ismKVFSInit() != 0) state.SkipWithError("no device");
        for (auto _ : state) {
            before = peakResidentKiB();
            if (ismKVFSWrite("full.bin", pcFile.c_str()) != 0) state.SkipWithError("the write failed");
            after = peakResidentKiB();
        }
        ismExit();
    }
    device.signal(SIGTERM);
    device.wait();
    kippo::os::posix::setRuntimeDirectory({});
    state.counters["peak_rss_KiB"] = static_cast<double>(after);
    state.counters["growth_KiB"] = static_cast<double>(after - before);
    state.counters["file_KiB"] = kFullFileSize / 1024.0;
}

} // namespace

BENCHMARK(PeakMemoryOfAFullSizeWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
