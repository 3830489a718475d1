// The KVFS volume: the library's copy of the master block, reloaded by every
// file-system call, and the lookups and changes made on it.
#ifndef KIPPOLINK_VOLUME_H
#define KIPPOLINK_VOLUME_H

#include "kvfs_format.h"

#include <cstdint>

namespace kippo {

extern KvfsMasterBlock kvfsImage;
extern uint32_t kvfsStart;
extern uint32_t kvfsEnd;
extern int32_t kvfsSectorCount;

// A master block whose write fails is written again, up to this many times
// in all.
inline constexpr int kMasterBlockWrites = 3;

// Sets the bounds from the last probe and reads the master block: 0, or 1
// when the read failed or came back short, or the bounds are reversed.
int32_t kvfsLoad();
// Writes the image to sector 0: 0, 1 or the device's flash status.
int32_t kvfsStore();
// The first entry in use whose name is exactly `name`; null when none.
KvfsDirEntry* kvfsFind(const char* name);
// The first free entry; null when all 96 are in use.
KvfsDirEntry* kvfsFreeEntry();
// Frees the entry and its sector chain, in the image only.
void kvfsRemove(KvfsDirEntry& entry);
// The free sectors of the area.
int32_t kvfsFreeSectors();

inline uint32_t kvfsSectorAddress(uint32_t sector) { return kvfsStart + sector * KVFS_SECTOR_SIZE; }

} // namespace kippo

#endif
