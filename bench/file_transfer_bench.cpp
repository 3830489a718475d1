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

// The time column is the device time of the link model.
void ModelledDeviceTime(benchmark::State& state, Direction direction) {
    Setup setup(direction, true);
    measureModelledTime(state, setup.bench, [&] { return setup.ok && setup.operation(); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFullFileSize);
}

} // namespace

BENCHMARK_CAPTURE(ThroughTheLibrary, Write, Direction::Write)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TransportOnly, Write, Direction::Write)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ThroughTheLibrary, Read, Direction::Read)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TransportOnly, Read, Direction::Read)->Unit(benchmark::kMillisecond);
// Many iterations: the split of the CPU time into user and kernel time comes
// in scheduler ticks.
BENCHMARK_CAPTURE(ModelledDeviceTime, Write, Direction::Write)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelledDeviceTime, Read, Direction::Read)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
