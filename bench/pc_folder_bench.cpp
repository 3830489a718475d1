// Tobrik's PC file list on a big folder against a bare QListView on a
// QFileSystemModel: from showing the folder until the list holds all its
// files, in the CPU time of the whole process (Qt reads folders on a thread
// of its own).
#include "bench_device.h"

#include "ZoShellListView.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QListView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <memory>
#include <vector>

using namespace kippobench;

namespace {

// A folder of `count` small files, made once for the whole run.
QString folderOf(int count) {
    static std::map<int, std::unique_ptr<QTemporaryDir>> folders;
    std::unique_ptr<QTemporaryDir>& folder = folders[count];
    if (!folder) {
        folder = std::make_unique<QTemporaryDir>(QStringLiteral(BENCH_FOLDERS "/pc-folder-XXXXXX"));
        for (int file = 0; file < count; ++file) {
            QFile item(folder->filePath(QStringLiteral("file%1.txt").arg(file, 5, 10, QLatin1Char('0'))));
            if (!item.open(QIODevice::WriteOnly) || item.write("a few bytes") != 11) std::abort();
        }
    }
    return folder->path();
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs the events until the model has read `folder` and holds `count` rows
// under it; the iteration's time is the process's CPU time from `start`.
bool waitUntilLoaded(benchmark::State& state, QFileSystemModel* files, const QString& folder, int count,
                     double start, bool& loaded) {
    const QDeadlineTimer deadline(60'000);
    while (!(loaded && files->rowCount(files->index(folder)) == count) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    state.SetIterationTime(processCpuSeconds() - start);
    return loaded && files->rowCount(files->index(folder)) == count;
}

void TobrikPcList(benchmark::State& state, int count) {
    const QString folder = folderOf(count);
    for (auto _ : state) {
        // As the window has it.
        TZoShellListView list;
        list.setObjectTypes(ShellListView::otNonFolders);
        list.setAutoRefresh(true);
        list.setSorted(true);
        list.setViewStyle(StyledListView::vsList);
        list.resize(500, 150);
        list.show();
        QCoreApplication::processEvents();
        const double start = processCpuSeconds();
        list.setPath(folder);
        bool loaded = false;
        QObject::connect(list.files(), &QFileSystemModel::directoryLoaded, [&](const QString& path) {
            if (path == folder) loaded = true;
        });
        if (!waitUntilLoaded(state, list.files(), folder, count, start, loaded))
            state.SkipWithError("the list did not load whole");
    }
}

void BareListView(benchmark::State& state, int count) {
    const QString folder = folderOf(count);
    for (auto _ : state) {
        QListView view;
        view.resize(500, 150);
        view.show();
        QCoreApplication::processEvents();
        const double start = processCpuSeconds();
        auto files = std::make_unique<QFileSystemModel>();
        files->setFilter(QDir::Files | QDir::NoDotAndDotDot);
        bool loaded = false;
        QObject::connect(files.get(), &QFileSystemModel::directoryLoaded, [&](const QString& path) {
            if (path == folder) loaded = true;
        });
        files->setRootPath(folder);
        view.setModel(files.get());
        view.setRootIndex(files->index(folder));
        if (!waitUntilLoaded(state, files.get(), folder, count, start, loaded))
            state.SkipWithError("the view did not load whole");
        view.setModel(nullptr);
    }
}

} // namespace

BENCHMARK_CAPTURE(TobrikPcList, 5000, 5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareListView, 5000, 5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TobrikPcList, 20000, 20000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BareListView, 20000, 20000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The folders are made before any benchmark runs, so that a run under
    // callgrind with none selected (--benchmark_filter=none) counts what
    // the loads do not.
    for (int count : {5000, 20000}) folderOf(count);
    return runInterleaved(argc, argv, [](const Medians& medians) {
        const double tobrik5 = medianMs(medians, "TobrikPcList/5000");
        const double tobrik20 = medianMs(medians, "TobrikPcList/20000");
        const double bare5 = medianMs(medians, "BareListView/5000");
        const double bare20 = medianMs(medians, "BareListView/20000");
        return std::vector<Ratio>{
            {"Tobrik's PC list / bare view, CPU, 20,000 files", tobrik20 / bare20, "at most 1.1"},
            {"Tobrik's PC list / bare view, CPU, 5,000 files", tobrik5 / bare5, "none"},
            {"Tobrik's PC list, CPU, 20,000 / 5,000 files", tobrik20 / tobrik5, "none (bare view's below)"},
            {"bare view, CPU, 20,000 / 5,000 files", bare20 / bare5, "none"},
        };
    });
}
