// ismWriteSrfFile on whatever file the fuzzer makes. No device is connected,
// so every memory write fails at once and the run exercises the loader's
// reading of the file: the header, the chain of section headers (loops
// included) and the chunks of every section.
#include "kippolink.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace {

int imageFile = -1;
char imagePath[64];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The image lives in memory; the loader opens it by its /proc path.
    imageFile = ::memfd_create("image.srf", MFD_CLOEXEC);
    if (imageFile < 0) std::abort();
    std::snprintf(imagePath, sizeof imagePath, "/proc/self/fd/%d", imageFile);
    // The loader's section lines would drown libFuzzer's own report.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (::ftruncate(imageFile, 0) != 0) std::abort();
    if (size != 0 && ::pwrite(imageFile, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    ismWriteSrfFile(imagePath, size % 2);
    return 0;
}
