// The files a new virtual KIPPO comes with, so that its owner sees something
// on first connecting: two device programs with their titles and icons, and
// one file of each kind the PC program gives its own icon, all made here.
#ifndef EMULATOR_SAMPLE_FILES_H
#define EMULATOR_SAMPLE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kippoemu {

class VirtualKippo;

struct SampleFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<SampleFile> sampleFiles();

// Whether the device's KVFS area was never written: every byte 0xFF.
bool kvfsAreaErased(const VirtualKippo& device);
// Formats the KVFS area and stores the sample files in it, bypassing
// the protocol.
void storeSampleVolume(VirtualKippo& device);

} // namespace kippoemu

#endif
