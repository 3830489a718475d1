// A stand-in for the device link library in the window's tests: it records
// every call and answers what the test set.
#ifndef TOBRIK_FAKE_KIPPOLINK_H
#define TOBRIK_FAKE_KIPPOLINK_H

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace fake_link {

// Every call, as "function(arguments)".
QStringList& calls();

// What ismKVFSReadFirstSector answers: its result, and the bytes it puts in
// the caller's buffer when the result is 0.
extern int firstSectorResult;
extern QByteArray firstSector;

// What ismKVFSDirEx answers: with a directory set, its number of files, each
// file's name and size (or the file's result when it is not 0), and the free
// sectors; without one, -1 to every query.
struct DeviceFile {
    QByteArray name;
    int32_t size = 0;
    int32_t result = 0;
};
extern std::optional<QList<DeviceFile>> directory;
extern int32_t freeSectors;

void reset();

} // namespace fake_link

#endif
