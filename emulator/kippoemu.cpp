// kippoemu: one virtual KIPPO as a program of its own.
//
// It publishes the device where the library looks for it, keeps the device's
// flash in an image file, runs until SIGINT or SIGTERM, then saves the image
// and withdraws the device.
#include "sample_files.h"
#include "virtual_kippo.h"

#include "interface_classes.h"
#include "os/posix_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: kippoemu [--image FILE] [--class 1|2|3] [--index N] [--version N]\n"
    "                [--link-model[=erase:MS,program:MS]] [--power-cut-after N] [--samples]\n"
    "  --image FILE   the flash image (default: $XDG_DATA_HOME/kippo/flash.img,\n"
    "                 else ~/.local/share/kippo/flash.img); created erased when missing\n"
    "  --class N      the interface class to publish under (default 1)\n"
    "  --index N      the index among that class's devices (default 0)\n"
    "  --version N    the device version to report (default 288)\n"
    "  --link-model   take the time of a full-speed USB link and of NOR flash\n"
    "                 for every transfer, erase and program (the flash: 45 ms\n"
    "                 to erase a 4 KB sector, 6.4 ms to program 4 KB)\n"
    "  --link-model=erase:MS,program:MS\n"
    "                 the same with the figures of another flash part, either\n"
    "                 or both, in milliseconds for 4 KB\n"
    "  --power-cut-after N\n"
    "                 die (SIGKILL) as transfer N+1 on the pipes arrives, as a\n"
    "                 power cut would; the image keeps what was done so far\n"
    "  --samples      a KVFS area that was never written (a new image) is\n"
    "                 formatted and gets a few sample files\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "kippoemu: %s\n%s", message.c_str(), kUsage);
    return 2;
}

bool parseNumber(const char* text, unsigned long maximum, unsigned long& value) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 0);
    return errno == 0 && *end == '\0' && value <= maximum && text[0] != '-';
}

// Makes each missing folder of `path` below `base` (mode 0700), as the
// default image's folders are made on first use; false with `error` set
// when one cannot be made.
bool makeFolders(const std::string& base, const std::string& path, std::string& error) {
    for (size_t end = base.size(); end != std::string::npos;) {
        end = path.find('/', end + 1);
        const std::string folder = path.substr(0, end);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make folder " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The default image's folder, $XDG_DATA_HOME/kippo, else
// ~/.local/share/kippo; `base` is the part of it that is not made when
// missing (the home folder). Empty when there is neither.
std::string defaultImageFolder(std::string& base) {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/kippo";
    if (const char* home = std::getenv("HOME"); home && *home) {
        base = home;
        return base + "/.local/share/kippo";
    }
    return {};
}

// Why the device cannot take its class and index: another live device
// holds them. Empty when it can.
std::string indexProblem(const kippoemu::Settings& settings) {
    const kippo::os::GUID& interfaceClass = kippo::interfaceClassOfRow(settings.interfaceClass);
    const std::string path = kippo::os::posix::classDirectory(interfaceClass) + "/" + std::to_string(settings.index);
    for (const std::string& present : kippo::os::posix::presentDevices(interfaceClass))
        if (present == path) return "another virtual KIPPO is published at " + path;
    return {};
}

} // namespace

int main(int argc, char** argv) {
    kippoemu::Settings settings;
    long long powerCutAfter = -1;
    bool samples = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option with a value takes the next argument as it (none at the end).
        const auto takeValue = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        unsigned long number = 0;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--image") {
            const char* value = takeValue();
            if (!value || !*value) return usageError("--image needs a file");
            settings.flashImage = value;
        } else if (option == "--class") {
            if (!parseNumber(takeValue(), 3, number) || number < 1) return usageError("--class takes 1, 2 or 3");
            settings.interfaceClass = static_cast<int>(number);
        } else if (option == "--index") {
            if (!parseNumber(takeValue(), 999, number)) return usageError("--index takes a number from 0 to 999");
            settings.index = static_cast<unsigned>(number);
        } else if (option == "--version") {
            if (!parseNumber(takeValue(), 65535, number)) return usageError("--version takes a number from 0 to 65535");
            settings.version = static_cast<uint16_t>(number);
        } else if (option == "--link-model") {
            settings.link.enabled = true;
        } else if (option.rfind("--link-model=", 0) == 0) {
            std::string error;
            if (!kippoemu::parseFlashFigures(option.substr(std::strlen("--link-model=")), settings.link, error))
                return usageError("--link-model: " + error);
            settings.link.enabled = true;
        } else if (option == "--samples") {
            samples = true;
        } else if (option == "--power-cut-after") {
            if (!parseNumber(takeValue(), 1'000'000'000, number))
                return usageError("--power-cut-after takes a transfer count");
            powerCutAfter = static_cast<long long>(number);
        } else {
            return usageError("unknown option " + option);
        }
    }

    std::string imageBase, imageFolder;
    if (settings.flashImage.empty()) {
        imageFolder = defaultImageFolder(imageBase);
        if (imageFolder.empty()) return usageError("no --image given and no home folder to keep one in");
        settings.flashImage = imageFolder + "/flash.img";
    }

    // The signals are taken by sigwait below, not by the device's threads.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // A file-size limit below the image's size fails the image's writing
    // with a message instead of killing the program half way.
    std::signal(SIGXFSZ, SIG_IGN);

    settings.recordTraffic = false; // it may run for days
    kippoemu::VirtualKippo device(settings);
    if (const std::string problem = device.publishingProblem(); !problem.empty()) {
        std::fprintf(stderr, "kippoemu: unsafe folder: %s; the device is published only in folders of this user's own, "
                     "with no write permission for group or others\n", problem.c_str());
        return 2;
    }
    // Refused before the image is made, formatted or taken.
    if (const std::string problem = indexProblem(settings); !problem.empty()) {
        std::fprintf(stderr, "kippoemu: %s (interface class %d, index %u); give another --index\n", problem.c_str(),
                     settings.interfaceClass, settings.index);
        return 2;
    }
    std::string error;
    // The default image's folders are made on first use; those of an image
    // given by name are the user's to make.
    if (!imageFolder.empty() && !makeFolders(imageBase, imageFolder, error)) {
        std::fprintf(stderr, "kippoemu: %s\n", error.c_str());
        return 2;
    }
    if (!device.attachImage(error)) {
        std::fprintf(stderr, "kippoemu: %s\n", error.c_str());
        return 2;
    }
    if (samples && kippoemu::kvfsAreaErased(device)) {
        kippoemu::storeSampleVolume(device);
        std::fprintf(stderr, "kippoemu: new flash image, volume formatted with %zu sample files\n",
                     kippoemu::sampleFiles().size());
    }
    if (powerCutAfter >= 0) device.powerCutAfterTransfers(powerCutAfter, [] { ::kill(::getpid(), SIGKILL); });
    if (!device.start(error)) {
        std::fprintf(stderr, "kippoemu: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "kippoemu: KIPPO version %u published at %s (interface class %d, index %u), flash image %s\n",
                 settings.version, device.devicePath().c_str(), settings.interfaceClass, settings.index,
                 settings.flashImage.c_str());
    int signal = 0;
    sigwait(&stopSignals, &signal);
    device.stop();
    std::fprintf(stderr, "kippoemu: stopped after %llu transfers, flash image saved\n",
                 static_cast<unsigned long long>(device.transferCount()));
    return 0;
}
