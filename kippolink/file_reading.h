// Reading and listing the KVFS volume's files.
#ifndef KIPPOLINK_FILE_READING_H
#define KIPPOLINK_FILE_READING_H

#include "kvfs_format.h"

#include <cstdint>
#include <cstdio>

namespace kippo {

// ismKVFSDirEx's results when it cannot answer (apart from -1, no such file).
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
