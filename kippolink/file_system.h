// What the files of the KVFS file operations declare, one section each:
// file_writing.cpp and file_reading.cpp (deleting_and_formatting.cpp needs
// nothing beside the volume's own functions).
#ifndef KIPPOLINK_FILE_SYSTEM_H
#define KIPPOLINK_FILE_SYSTEM_H

#include "kvfs_format.h"

#include <cstdint>
#include <cstdio>

namespace kippo {

// ---- file_writing.cpp: writing a PC file onto the volume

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

// ---- file_reading.cpp: reading and listing the volume's files

// ismKVFSDirEx's results when it cannot answer (beside -1, no such file).
inline constexpr int32_t kDirNoMasterBlock = -2; // the master block was not read
inline constexpr int32_t kDirVersionTooLow = -3; // the device is below KVFS_MIN_VERSION

// Copies the file of `entry` along its chain into `file`; the bytes not
// copied.
uint32_t kvfsReadFile(const KvfsDirEntry& entry, std::FILE* file);

// The listing cursor: the next byte to fill and the buffer's last byte,
// which is kept for the closing NUL.
struct TextCursor {
    char* next;
    char* last;
};
// Appends as much of `text` as fits before the last byte.
void appendText(TextCursor& cursor, const char* text);

} // namespace kippo

#endif
