// What the benchmarks share: a virtual KIPPO on threads of this process,
// reached by the library through the POSIX pipes, the same transfers sent
// over the same kind of socket without the library, and the measures.
#ifndef BENCH_BENCH_DEVICE_H
#define BENCH_BENCH_DEVICE_H

#include "device_test.h"
#include "virtual_clock.h"
#include "virtual_kippo.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kippobench {

using Bytes = std::vector<uint8_t>;

// Both sizes of the benchmarks: a directory of 96 files, and a file that
// fills all 495 data sectors.
inline constexpr int kListedFiles = 96;
inline constexpr uint32_t kFullFileSize = 2'027'520;

class BenchDevice {
public:
    // With the link model on, the library and the device run on a virtual
    // clock, so that the device's time is counted rather than waited for.
    explicit BenchDevice(bool linkModel = false);
    ~BenchDevice();

    kippoemu::VirtualKippo& device() { return *device_; }
    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

    // The device's flash gets a formatted volume with `files` files of
    // `size` bytes each.
    void prepareVolume(int files, uint32_t size);

    struct Transfer {
        bool out; // else in
        Bytes bytes;
        // In: what arrives goes on into the PC file, as the library's read
        // puts it there.
        bool intoPcFile = false;
    };
    // The pipe transfers that `operation` makes the library send.
    std::vector<Transfer> record(const std::function<void()>& operation);
    // Sends `transfers` again over connections of its own to the device's
    // pipes (opened once, as the library keeps its pipes), without the
    // library; what arrives for the PC file is written to `pcFile`. False
    // when the device failed a transfer.
    bool replay(const std::vector<Transfer>& transfers, std::FILE* pcFile = nullptr);

private:
    int replayIn_ = -1;
    int replayOut_ = -1;
    Bytes replayBuffer_;
    kippotest::TemporaryFolder folder_;
    std::unique_ptr<kippotest::VirtualClock> clock_;
    std::unique_ptr<kippoemu::VirtualKippo> device_;
};

// With the link model on: runs `operation` once an iteration, with the
// modelled device time as the iteration's time, and gives the calling
// thread's CPU time (the library's, including the kernel's work on its
// sockets) as a share of it, and its user-space part alone.
void measureModelledTime(benchmark::State& state, BenchDevice& bench, const std::function<bool()>& operation);

// Standard output goes to /dev/null while this lives (the library's lines of
// each sector write would drown the figures).
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();

private:
    int saved_ = -1;
};

void writeFile(const std::string& path, const Bytes& bytes);

// The median of each benchmark's repetitions (its only run when it has one),
// by the benchmark's name.
using Medians = std::map<std::string, benchmark::BenchmarkReporter::Run>;

struct Ratio {
    std::string what;
    double value = 0;
    std::string target;
};

// Runs the benchmarks with their repetitions in random order, so that
// every pair meets the same load (the command line may say otherwise), and
// after the usual table prints the ratios that `ratios` makes of the
// medians.
int runInterleaved(int argc, char** argv, const std::function<std::vector<Ratio>(const Medians&)>& ratios);

// A median's time in milliseconds, or a counter of it; NaN for a benchmark
// that did not run (filtered out, or failed).
double medianMs(const Medians& medians, const std::string& name);
double medianCounter(const Medians& medians, const std::string& name, const std::string& counter);

} // namespace kippobench

#endif
