// A stand-in for the device link library in the window's tests: it records
// every call and answers what the test set.
#ifndef TOBRIK_FAKE_KIPPOLINK_H
#define TOBRIK_FAKE_KIPPOLINK_H

#include <QByteArray>
#include <QStringList>

namespace fake_link {

// Every call, as "function(arguments)".
QStringList& calls();

// What ismKVFSReadFirstSector answers: its result, and the bytes it puts in
// the caller's buffer when the result is 0.
extern int firstSectorResult;
extern QByteArray firstSector;

void reset();

} // namespace fake_link

#endif
