// What the window reads of the device's files beyond their names and sizes:
// a device program's title and icon from the start of its file
// (TfrmMain::ReadProgramInfo, defined here), the default icon of every
// other file by its extension, and device text in code page 932.
#ifndef TOBRIK_DEVICEPROGRAM_H
#define TOBRIK_DEVICEPROGRAM_H

#include "program_format.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The header of a device program file, as the device keeps it.
using kippo::DeviceProgramHeader;

// Header, title and icon are looked for in the file's first bytes only.
constexpr int kProgramStartSize = 512;
constexpr int kProgramTitleMax = 256;
static_assert(DeviceProgramHeader::size <= kProgramStartSize);

// The index of the default icon for a device file's extension (its full
// stop included, or empty): 1 to 4 for the four groups, 5 for the rest.
int GetDefaultIconIndex(const QByteArray& ext);

// Device text (program titles, file names) is code page 932, each string
// decoded on its own; bytes that are no character of it show as the
// replacement character.
QString fromDeviceText(const QByteArray& bytes);
// The text when the bytes are its exact code page 932 spelling, which no
// other bytes share; none otherwise.
std::optional<QString> exactDeviceText(const QByteArray& bytes);

#endif
