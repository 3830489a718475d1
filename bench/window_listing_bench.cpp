// Tobrik's device listing: from a click on the refresh button to the
// finished list of 96 files drawn on the window, as well as the library calls
// that it makes, with the link model off and on. What the window adds to the
// library's time is its own share: the items, the icons, the status text
// and the drawing.
#include "bench_device.h"

#include "KippoLink.h"
#include "MainWnd.h"
#include "device_test_window.h"
#include "kvfs_format.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QDeadlineTimer>
#include <QToolButton>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

using namespace kippobench;

namespace {

// The calls of one listing: the count, each file, each program's first
// sector, the free sectors and the device probe.
[[gnu::noinline]] bool libraryCalls() {
    char name[kippo::KVFS_NAME_SIZE + 1] = {};
    int32_t size = 0;
    const int32_t count = ismKVFSDirEx(kippo::KVFS_DIR_COUNT, nullptr, &size);
    if (count != kListedFiles) return false;
    std::array<uint8_t, kProgramStartSize> start{};
    for (int32_t index = 0; index < count; ++index) {
        if (ismKVFSDirEx(index, name, &size) != 0) return false;
        const QByteArray file(name);
        if (file.endsWith(".zyb") && ismKVFSReadFirstSector(name, start.data(), kProgramStartSize) != 0) return false;
    }
    std::array<int32_t, 8> info{};
    return ismKVFSDirEx(kippo::KVFS_DIR_FREE_SECTORS, nullptr, &size) >= 0 && ismGetVersion(info.data(), 1) != -1;
}

struct Window {
    BenchDevice bench;
    TfrmMain form;
    devicewindow::PaintCount listPaints{form.lvKVFS->currentView()->viewport()};
    explicit Window(bool linkModel) : bench(linkModel) {
        devicewindow::volumeOfManyFiles(kListedFiles).writeTo(bench.device());
        form.show();
        form.spbConnect->click();
    }
    // A click on the refresh button until the window has drawn the
    // refreshed list with its items; a function of its own, so that a
    // profile (callgrind's --toggle-collect) can count a refresh alone.
    [[gnu::noinline]] bool refresh() {
        const int paints = listPaints.paints;
        form.btnRefresh->click();
        bench.device().clearTraffic();
        // A long deadline: under a profiler the first refresh takes seconds.
        return listPaints.settledAfter(paints, QDeadlineTimer(60000)) &&
               form.lvKVFS->model()->rowCount() == kListedFiles;
    }
};

void WindowRefresh(benchmark::State& state) {
    Window window(false);
    for (auto _ : state)
        if (!window.refresh()) state.SkipWithError("the listing is not complete or not drawn");
}

void LibraryCallsOfARefresh(benchmark::State& state) {
    Window window(false);
    for (auto _ : state) {
        if (!libraryCalls()) state.SkipWithError("a library call failed");
        window.bench.device().clearTraffic();
    }
}

// The time column is the device time of the link model; library_cpu_ms is
// the window thread's CPU time, the window's own work included.
void WindowRefreshModelledDeviceTime(benchmark::State& state) {
    Window window(true);
    measureModelledTime(state, window.bench, [&] { return window.refresh(); });
}

void LibraryCallsModelledDeviceTime(benchmark::State& state) {
    Window window(true);
    measureModelledTime(state, window.bench, libraryCalls);
}

} // namespace

BENCHMARK(WindowRefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryCallsOfARefresh)->Unit(benchmark::kMillisecond);
BENCHMARK(WindowRefreshModelledDeviceTime)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryCallsModelledDeviceTime)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runInterleaved(argc, argv, [](const Medians& medians) {
        // The window's own work: what a refresh takes beyond its library
        // calls, in time without the link model, in CPU time with it.
        const double library = medianMs(medians, "LibraryCallsOfARefresh");
        const double window = medianMs(medians, "WindowRefresh") - library;
        const double modelledWindow = medianCounter(medians, "WindowRefreshModelledDeviceTime", "library_cpu_ms") -
                                      medianCounter(medians, "LibraryCallsModelledDeviceTime", "library_cpu_ms");
        return std::vector<Ratio>{
            {"window's own work / its library calls, 96 files", window / library, "at most 0.5"},
            {"window's own work / modelled listing time, 96 files (%)",
             100 * modelledWindow / medianMs(medians, "WindowRefreshModelledDeviceTime"), "at most 1"},
        };
    });
}
