/*
 * Formats printf-style diagnostic lines onto standard output or standard error, flushing each one
 * as soon as it is written.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace kippo::diagnostics {

namespace {

// Consumes the caller's started va_list once, so out and err each open and close their own list
// around this single call.
void write(FILE* stream, const char* format, va_list arguments) {
    std::vfprintf(stream, format, arguments);
    std::fflush(stream);
}

} // namespace

void out(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write(stdout, format, arguments);
    va_end(arguments);
}

void err(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write(stderr, format, arguments);
    va_end(arguments);
}

} // namespace kippo::diagnostics
