// The program's import table of the library: every function of the binding,
// so that all eight are bound when the program is loaded, also those that no
// code of the program has called yet.
#include "KippoLink.h"

extern const void* const kippoLinkImports[];
const void* const kippoLinkImports[] = {
    reinterpret_cast<const void*>(&ismInit),
    reinterpret_cast<const void*>(&ismExit),
    reinterpret_cast<const void*>(&ismGetVersion),
    reinterpret_cast<const void*>(&ismKVFSWrite),
    reinterpret_cast<const void*>(&ismKVFSRead),
    reinterpret_cast<const void*>(&ismKVFSDelete),
    reinterpret_cast<const void*>(&ismKVFSReadFirstSector),
    reinterpret_cast<const void*>(&ismKVFSDirEx),
};
