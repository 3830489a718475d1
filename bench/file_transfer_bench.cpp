// Writing a file that fills the whole volume (495 sectors) onto the device,
// and reading it back to the PC.
#include "bench_device.h"

#include "kippolink.h"
#include "kvfs_volume.h"

#include <benchmark/benchmark.h>

using namespace kippobench;

namespace {

constexpr const char* kDeviceName = "full.bin";

enum class Direction { Write, Read };

// A device with an empty volume and the PC file; for reading, the file is
// already on the device.
struct Setup {
    explicit Setup(Direction direction, bool linkModel = false) : bench(linkModel) {
        bench.prepareVolume(0, 0);
        writeFile(pcFile(), kippotest::patternBytes(kFullFileSize, 9));
        if (direction == Direction::Read) {
            QuietStdout quiet;
            ok = ismKVFSWrite(kDeviceName, pcFile().c_str()) == 0;
            bench.device().clearTraffic();
        }
        operation = [this, direction] {
            QuietStdout quiet;
            return direction == Direction::Write ? ismKVFSWrite(kDeviceName, pcFile().c_str()) == 0
                                                 : ismKVFSRead(kDeviceName, bench.path("copy.bin").c_str()) == 0;
        };
    }
    std::string pcFile() const { return bench.path("pc.bin"); }

    BenchDevice bench;
    bool ok = true;
    std::function<bool()> operation;
};

void ThroughTheLibrary(benchmark::State& state, Direction direction) {
    Setup setup(direction);
    for (auto _ : state) {
        if (!setup.ok || !setup.operation()) state.SkipWithError("the library call failed");
        setup.bench.device().clearTraffic();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFullFileSize);
}

void TransportOnly(benchmark::State& state, Direction direction) {
    Setup setup(direction);
    const auto transfers = setup.bench.record([&] { setup.ok = setup.ok && setup.operation(); });
    for (auto _ : state)
        if (!setup.ok || !setup.bench.replay(transfers)) state.SkipWithError("a transfer failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFullFileSize);
}

// The time column is the device time of the link model; the library's CPU
// time is given as a share of it.
void ModelledDeviceTime(benchmark::State& state, Direction direction) {
    Setup setup(direction, true);
    uint64_t deviceUs = 0, cpuUs = 0;
    for (auto _ : state) {
        const uint64_t device = setup.bench.device().linkTimeUs(), cpu = threadCpuUs();
        if (!setup.ok || !setup.operation()) state.SkipWithError("the library call failed");
        cpuUs += threadCpuUs() - cpu;
        const uint64_t passed = setup.bench.device().linkTimeUs() - device;
        deviceUs += passed;
        state.SetIterationTime(static_cast<double>(passed) / 1e6);
        setup.bench.device().clearTraffic();
    }
    state.counters["library_cpu_ms"] = benchmark::Counter(static_cast<double>(cpuUs) / 1000, benchmark::Counter::kAvgIterations);
    state.counters["cpu_share_%"] = 100.0 * static_cast<double>(cpuUs) / static_cast<double>(deviceUs);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFullFileSize);
}

} // namespace

BENCHMARK_CAPTURE(ThroughTheLibrary, Write, Direction::Write)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TransportOnly, Write, Direction::Write)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ThroughTheLibrary, Read, Direction::Read)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TransportOnly, Read, Direction::Read)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelledDeviceTime, Write, Direction::Write)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelledDeviceTime, Read, Direction::Read)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
