// A libkippolink for Tobrik's start: it has the eight functions that Tobrik
// binds, less the one named by WITHOUT_<name>, and notes each call in the
// file named by TOBRIK_START_LOG.
#include "KippoLink.h"

#include <cstdio>
#include <cstdlib>

namespace {

int32_t note(const char* function) {
    if (const char* path = std::getenv("TOBRIK_START_LOG")) {
        if (std::FILE* log = std::fopen(path, "a")) {
            std::fprintf(log, "%s\n", function);
            std::fclose(log);
        }
    }
    return 1;
}

} // namespace

extern "C" {
#ifndef WITHOUT_ismInit
int32_t ismInit(void) { return note("ismInit"); }
#endif
#ifndef WITHOUT_ismExit
int32_t ismExit(void) { return note("ismExit"); }
#endif
#ifndef WITHOUT_ismGetVersion
int32_t ismGetVersion(void*, int32_t) { return note("ismGetVersion"); }
#endif
#ifndef WITHOUT_ismKVFSWrite
int32_t ismKVFSWrite(const char*, const char*) { return note("ismKVFSWrite"); }
#endif
#ifndef WITHOUT_ismKVFSRead
int32_t ismKVFSRead(const char*, const char*) { return note("ismKVFSRead"); }
#endif
#ifndef WITHOUT_ismKVFSDelete
int32_t ismKVFSDelete(const char*) { return note("ismKVFSDelete"); }
#endif
#ifndef WITHOUT_ismKVFSReadFirstSector
int32_t ismKVFSReadFirstSector(const char*, void*, uint32_t) { return note("ismKVFSReadFirstSector"); }
#endif
#ifndef WITHOUT_ismKVFSDirEx
int32_t ismKVFSDirEx(int32_t, char*, int32_t*) { return note("ismKVFSDirEx"); }
#endif
}
