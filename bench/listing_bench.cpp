// A listing of 96 files as the window makes it: the count, each file's name
// and size, the free sectors; each call reads the master block again.
#include "bench_device.h"

#include "kippolink.h"

#include <benchmark/benchmark.h>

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

// The time column is the device time of the link model; the library's CPU
// time is given as a share of it.
void ListingModelledDeviceTime(benchmark::State& state) {
    BenchDevice bench(true);
    bench.prepareVolume(kListedFiles, 100);
    uint64_t deviceUs = 0, cpuUs = 0;
    for (auto _ : state) {
        const uint64_t device = bench.device().linkTimeUs(), cpu = threadCpuUs();
        if (!listing()) state.SkipWithError("the listing failed");
        cpuUs += threadCpuUs() - cpu;
        const uint64_t passed = bench.device().linkTimeUs() - device;
        deviceUs += passed;
        state.SetIterationTime(static_cast<double>(passed) / 1e6);
        bench.device().clearTraffic();
    }
    state.counters["library_cpu_ms"] = benchmark::Counter(static_cast<double>(cpuUs) / 1000, benchmark::Counter::kAvgIterations);
    state.counters["cpu_share_%"] = 100.0 * static_cast<double>(cpuUs) / static_cast<double>(deviceUs);
}

} // namespace

BENCHMARK(ListingThroughTheLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingTransportOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingModelledDeviceTime)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
