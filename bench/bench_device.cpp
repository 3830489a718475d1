/*
 * Drives a virtual KIPPO for benchmarks: a BenchDevice starts the emulated device, fills its
 * volume, records the USB transfers an operation makes and can replay them over the device's
 * socket endpoints without the library. measureModelledTime times each iteration by the modelled
 * link clock instead of wall time and reports the library's CPU time as a share of it.
 * runInterleaved runs the registered benchmarks with interleaving and repetitions by default,
 * keeps each benchmark's median through RatioReporter, and prints the ratios built from them with
 * medianMs and medianCounter. QuietStdout silences descriptor 1 for as long as it lives.
 */
#include "bench_device.h"

#include "kippolink.h"
#include "kvfs_volume.h"
#include "os/clock.h"
#include "os/posix_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kippobench {

namespace wire = kippo::os::posix;

// With linkModel the device, and every caller of kippo::os's clock, share one virtual clock, so
// link time advances by the model and not by the host; a failed start or a non-zero ismInit ends
// the process.
BenchDevice::BenchDevice(bool linkModel) {
    wire::setRuntimeDirectory(folder_.path());
    kippoemu::Settings settings;
    if (linkModel) {
        clock_ = std::make_unique<kippotest::VirtualClock>();
        kippo::os::setClock(clock_.get());
        settings.clock = clock_.get();
        settings.link.enabled = true;
    }
    device_ = std::make_unique<kippoemu::VirtualKippo>(settings);
    std::string error;
    if (!device_->start(error) || ismInit() != 0) {
        std::fprintf(stderr, "bench: no virtual KIPPO: %s\n", error.c_str());
        std::exit(1);
    }
}

// Undoes the constructor in reverse: the replay sockets and the library go before the device, and
// the global clock is cleared only after the device that was given clock_ is gone.
BenchDevice::~BenchDevice() {
    for (int fd : {replayIn_, replayOut_})
        if (fd >= 0) ::close(fd);
    ismExit();
    device_.reset();
    kippo::os::setClock(nullptr);
    wire::setRuntimeDirectory({});
}

// Files are named file0.dat, file1.dat and so on, each filled by patternBytes seeded with its own
// index, so no two files share content.
void BenchDevice::prepareVolume(int files, uint32_t size) {
    kippotest::VolumeImage volume;
    for (int file = 0; file < files; ++file)
        volume.addFile("file" + std::to_string(file) + ".dat", kippotest::patternBytes(size, static_cast<uint32_t>(file)));
    volume.writeTo(*device_);
}

// Traffic is cleared before and after, so the result holds only this operation's Out and In
// transfers, in the order the device saw them; other kinds are dropped.
std::vector<BenchDevice::Transfer> BenchDevice::record(const std::function<void()>& operation) {
    device_->clearTraffic();
    operation();
    std::vector<Transfer> transfers;
    for (const kippoemu::Transfer& transfer : device_->traffic()) {
        if (transfer.kind == kippoemu::Transfer::Kind::Out) transfers.push_back({true, transfer.bytes});
        if (transfer.kind == kippoemu::Transfer::Kind::In) transfers.push_back({false, transfer.bytes});
    }
    device_->clearTraffic();
    return transfers;
}

namespace {

// A connection to one endpoint of the device, as CreateFileA makes it.
int openEndpoint(const std::string& devicePath, const std::string& endpoint) {
    // Connects to the device's socket, then sends an Open frame whose payload is the endpoint
    // name; the answer's payload is read and dropped, and anything but kAnswerDone closes the
    // socket and gives -1.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, devicePath.c_str(), devicePath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    wire::FrameHeader open{};
    open.op = static_cast<uint8_t>(wire::Op::Open);
    open.length = static_cast<uint32_t>(endpoint.size());
    wire::FrameHeader answer{};
    if (!wire::sendFrame(fd, open, endpoint.data()) || !wire::receiveHeader(fd, answer) ||
        !wire::discard(fd, answer.length) || answer.op != wire::kAnswerDone) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The PIPE0 and PIPE1 connections are opened on first use and kept for later calls; the first
// failed exchange stops the replay and makes the result false.
bool BenchDevice::replay(const std::vector<Transfer>& transfers, std::FILE* pcFile) {
    if (replayIn_ < 0) replayIn_ = openEndpoint(device_->devicePath(), "PIPE0");
    if (replayOut_ < 0) replayOut_ = openEndpoint(device_->devicePath(), "PIPE1");
    const int in = replayIn_;
    const int out = replayOut_;
    bool ok = in >= 0 && out >= 0;
    Bytes& buffer = replayBuffer_;
    for (const Transfer& transfer : transfers) {
        if (!ok) break;
        wire::FrameHeader request{};
        wire::FrameHeader answer{};
        if (transfer.out) {
            request.op = static_cast<uint8_t>(wire::Op::Write);
            request.length = static_cast<uint32_t>(transfer.bytes.size());
            ok = wire::sendFrame(out, request, transfer.bytes.data()) && wire::receiveHeader(out, answer) &&
                 wire::discard(out, answer.length) && answer.op == wire::kAnswerDone;
        } else {
            request.op = static_cast<uint8_t>(wire::Op::Read);
            // A read asks for as many bytes as were recorded; a longer answer fails, a shorter one
            // is accepted and only its bytes reach pcFile.
            request.value = static_cast<uint32_t>(transfer.bytes.size());
            ok = wire::sendFrame(in, request, nullptr) && wire::receiveHeader(in, answer) &&
                 answer.length <= request.value;
            buffer.resize(answer.length);
            ok = ok && wire::receiveAll(in, buffer.data(), buffer.size()) && answer.op == wire::kAnswerDone;
            if (ok && transfer.intoPcFile)
                ok = pcFile && std::fwrite(buffer.data(), 1, buffer.size(), pcFile) == buffer.size();
        }
    }
    // The replay's own transfers are cleared so a later record starts empty.
    device_->clearTraffic();
    return ok;
}

namespace {

struct CpuTime {
    uint64_t userUs = 0;
    uint64_t systemUs = 0;
};

// Times of the calling thread only, in microseconds: 2 s and 500000 us become 2500000.
CpuTime threadCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto us = [](const timeval& time) {
        return static_cast<uint64_t>(time.tv_sec) * 1'000'000 + static_cast<uint64_t>(time.tv_usec);
    };
    return {us(usage.ru_utime), us(usage.ru_stime)};
}

} // namespace

// Each iteration's time is the modelled link time it took, meant for benchmarks registered with
// manual time; a failed call marks the run as an error but the loop goes on.
void measureModelledTime(benchmark::State& state, BenchDevice& bench, const std::function<bool()>& operation) {
    uint64_t deviceUs = 0, userUs = 0, systemUs = 0;
    for (auto _ : state) {
        const uint64_t device = bench.device().linkTimeUs();
        const CpuTime before = threadCpu();
        if (!operation()) state.SkipWithError("the library call failed");
        const CpuTime after = threadCpu();
        userUs += after.userUs - before.userUs;
        systemUs += after.systemUs - before.systemUs;
        const uint64_t passed = bench.device().linkTimeUs() - device;
        deviceUs += passed;
        state.SetIterationTime(static_cast<double>(passed) / 1e6);
        bench.device().clearTraffic();
    }
    // Shares are of the summed modelled device time: 3000 us of CPU over 60000 us of link time
    // gives 5%.
    const auto share = [&](uint64_t us) { return 100.0 * static_cast<double>(us) / static_cast<double>(deviceUs); };
    state.counters["library_cpu_ms"] =
        benchmark::Counter(static_cast<double>(userUs + systemUs) / 1000, benchmark::Counter::kAvgIterations);
    state.counters["cpu_share_%"] = share(userUs + systemUs);
    state.counters["user_share_%"] = share(userUs);
}

// Both the C++ and C streams are flushed first so output written before goes to the real stdout,
// not to /dev/null.
QuietStdout::QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
}

// Flushing before the restore sends whatever was buffered while quiet to /dev/null.
QuietStdout::~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

namespace {

// The console's table, and the medians kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only when stdout is a terminal.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the median aggregate is kept; with a single run its one iteration
            // stands in; errored runs are never kept.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool only = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((median || only) && !run.error_occurred) medians[run.run_name.function_name] = run;
        }
    }
    Medians medians;
};

} // namespace

int runInterleaved(int argc, char** argv, const std::function<std::vector<Ratio>(const Medians&)>& ratios) {
    // The defaults first: a flag given on the command line comes later and
    // wins.
    std::vector<char*> arguments{argv[0]};
    // The flag strings live in these locals because arguments holds pointers into them until the
    // benchmarks have run.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=10";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    for (std::string* flag : {&interleave, &repetitions, &aggregates}) arguments.push_back(flag->data());
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    // An unknown flag ends the run with 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::cout << "\nratios of the medians\n";
    // Values under 0.1 get four decimals, others two: 0.0532 prints as 0.0532, 1.5 as 1.50.
    for (const Ratio& ratio : ratios(reporter.medians))
        std::cout << "  " << std::left << std::setw(64) << ratio.what << std::right << std::setw(9) << std::fixed
                  << std::setprecision(ratio.value < 0.1 ? 4 : 2) << ratio.value << "   target " << ratio.target << "\n";
    return 0;
}

// NaN for a benchmark without a kept median lets a ratio built from it come out NaN instead of
// failing.
double medianMs(const Medians& medians, const std::string& name) {
    const auto found = medians.find(name);
    if (found == medians.end()) return std::numeric_limits<double>::quiet_NaN();
    const benchmark::BenchmarkReporter::Run& run = found->second;
    // The time per iteration in the run's unit, made milliseconds.
    const double perUnit = run.time_unit == benchmark::kSecond        ? 1e3
                           : run.time_unit == benchmark::kMillisecond ? 1.0
                           : run.time_unit == benchmark::kMicrosecond ? 1e-3
                                                                      : 1e-6;
    // Any unit not listed is taken as nanoseconds: 250 microseconds gives 250 * 1e-3 = 0.25 ms.
    return run.GetAdjustedRealTime() * perUnit;
}

// NaN both when the benchmark or the counter is missing.
double medianCounter(const Medians& medians, const std::string& name, const std::string& counter) {
    const auto found = medians.find(name);
    if (found == medians.end()) return std::numeric_limits<double>::quiet_NaN();
    const auto value = found->second.counters.find(counter);
    return value == found->second.counters.end() ? std::numeric_limits<double>::quiet_NaN() : value->second.value;
}

} // namespace kippobench
