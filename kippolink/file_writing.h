// Writing a PC file onto the KVFS volume.
#ifndef KIPPOLINK_FILE_WRITING_H
#define KIPPOLINK_FILE_WRITING_H

#include <cstdint>

namespace kippo {

// kvfsWriteFile's result when a data sector was not written, whatever the
// flash answered.
inline constexpr int32_t kDataSectorFailed = 4;

// Results of checkFileName.
enum FileNameCheck : int32_t {
    kNameValid = 0,
    kNameBadBase = 1,      // the base is empty or longer than 8
    kNameBadAfterBase = 2, // neither the end nor a full stop after the base
    kNameBadExtension = 3, // the extension is empty or longer than 3
    kNameBadAfterExtension = 4,
};

// Whether `name` may be given to a new device file: 1 to 8 of [0-9a-z_],
// optionally a full stop and 1 to 3 more.
int32_t checkFileName(const char* name);
// Places `size` bytes of `data` on the freshly loaded volume as the file
// `name`, replacing a file of that name, and changes kvfsImage to match
// (the caller stores it). 0, 1 (empty), kDataSectorFailed,
// ISM_ERR_NO_SPACE or ISM_ERR_DIR_FULL; or, when the data needs the
// replaced file's own sectors, what storing the master block without that
// file gave, when it failed.
int32_t kvfsWriteFile(const char* name, const uint8_t* data, int64_t size);

} // namespace kippo

#endif
