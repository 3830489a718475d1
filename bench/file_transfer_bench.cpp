// Writing a file that fills the whole volume (495 sectors) onto the device,
// and reading it back to the PC.
#include "bench_device.h"

#include "kippolink.h"
#include "kvfs_volume.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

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

// The PC file whole, as the library's write reads it before it sends.
bool readWhole(const std::string& path, Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    const bool whole = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    return whole;
}

// The same transfers without the library, and the same work on the PC file:
// the write reads it whole first, the read writes what arrives of the file
// (each answer after the master block's) into it.
void TransportOnly(benchmark::State& state, Direction direction) {
    Setup setup(direction);
    auto transfers = setup.bench.record([&] { setup.ok = setup.ok && setup.operation(); });
    uint64_t fileBytes = 0;
    bool masterBlock = true;
    for (BenchDevice::Transfer& transfer : transfers) {
        if (transfer.out || direction == Direction::Write) continue;
        transfer.intoPcFile = !masterBlock;
        if (transfer.intoPcFile) fileBytes += transfer.bytes.size();
        masterBlock = false;
    }
    if (direction == Direction::Read && fileBytes != kFullFileSize) state.SkipWithError("the read's answers are not the file");
    const std::string copy = setup.bench.path("copy.bin");
    Bytes data;
    for (auto _ : state) {
        bool ok = setup.ok;
        if (direction == Direction::Write) {
            ok = ok && readWhole(setup.pcFile(), data) && setup.bench.replay(transfers);
        } else {
            std::FILE* file = std::fopen(copy.c_str(), "wb");
            ok = ok && file && setup.bench.replay(transfers, file);
            if (file) std::fclose(file);
        }
        if (!ok) state.SkipWithError("a transfer failed");
    }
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

int main(int argc, char** argv) {
    return runInterleaved(argc, argv, [](const Medians& medians) {
        std::vector<Ratio> ratios;
        for (const std::string direction : {"Write", "Read"}) {
            ratios.push_back({"library / bare, " + direction + " of 2,027,520 bytes",
                              medianMs(medians, "ThroughTheLibrary/" + direction) /
                                  medianMs(medians, "TransportOnly/" + direction),
                              "at most 2"});
            ratios.push_back({"library's CPU / modelled device time, " + direction + " (%)",
                              medianCounter(medians, "ModelledDeviceTime/" + direction, "cpu_share_%"), "under 1"});
        }
        return ratios;
    });
}
