// A listing of 96 files as the window makes it: the count, each file's name
// and size, the free sectors; each call reads the master block again.
#include "bench_device.h"

#include "kippolink.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace kippobench;

namespace {

bool listing() {
    if (ismKVFSDirEx(-1, nullptr, nullptr) != kListedFiles) return false;
    char name[25] = {};
    int32_t size = 0;
    for (int32_t index = 0; index < kListedFiles; ++index)
        if (ismKVFSDirEx(index, name, &size) != 0) return false;
    return ismKVFSDirEx(-2, nullptr, nullptr) >= 0;
}

void ListingThroughTheLibrary(benchmark::State& state) {
    BenchDevice bench;
    bench.prepareVolume(kListedFiles, 100);
    for (auto _ : state) {
        if (!listing()) state.SkipWithError("the listing failed");
        bench.device().clearTraffic();
    }
}

void ListingTransportOnly(benchmark::State& state) {
    BenchDevice bench;
    bench.prepareVolume(kListedFiles, 100);
    const auto transfers = bench.record([] { listing(); });
    for (auto _ : state)
        if (!bench.replay(transfers)) state.SkipWithError("a transfer failed");
}

// The time column is the device time of the link model.
void ListingModelledDeviceTime(benchmark::State& state) {
    BenchDevice bench(true);
    bench.prepareVolume(kListedFiles, 100);
    measureModelledTime(state, bench, listing);
}

} // namespace

BENCHMARK(ListingThroughTheLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingTransportOnly)->Unit(benchmark::kMillisecond);
// Many iterations: the split of the CPU time into user and kernel time comes
// in scheduler ticks.
BENCHMARK(ListingModelledDeviceTime)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return runInterleaved(argc, argv, [](const Medians& medians) {
        return std::vector<Ratio>{
            {"library / bare, listing of 96 files",
             medianMs(medians, "ListingThroughTheLibrary") / medianMs(medians, "ListingTransportOnly"), "at most 2"},
            {"library's CPU / modelled device time, listing (%)",
             medianCounter(medians, "ListingModelledDeviceTime", "cpu_share_%"), "under 1"},
        };
    });
}
