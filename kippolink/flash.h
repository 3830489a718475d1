// Writing one flash sector: stage the bytes in device RAM, erase the sector,
// program it from the staged copy.
#ifndef KIPPOLINK_FLASH_H
#define KIPPOLINK_FLASH_H

#include "kvfs_format.h"

#include <cstdint>

namespace kippo {

// Where every sector write is staged in device RAM (at most 4096 bytes).
inline constexpr uint32_t FLASH_STAGING_ADDRESS = 0x130000;

// Erases the sector at `address`. 0 with the device's status in `status`;
// 1 when the request failed or the status reply was short (status
// untouched); ISM_ERR_VERSION below FLASH_MIN_VERSION, nothing sent.
int32_t flashErase(uint32_t address, int32_t& status);
// Programs `length` bytes at `destination` from device RAM at `source`;
// results as flashErase.
int32_t flashWrite(uint32_t destination, uint32_t source, uint32_t length, int32_t& status);
// Stages, erases and programs one sector: 0; 1 when a request failed or the
// length is outside 1 to 4096 (then nothing is sent); else the non-zero
// status of the erase, or of the program command.
int32_t flashSector(uint32_t address, const uint8_t* data, int32_t length);

} // namespace kippo

#endif
