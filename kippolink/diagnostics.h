// The library's diagnostic lines: standard output (and standard error for the
// slot-exit line), each flushed as it is written.
#ifndef KIPPOLINK_DIAGNOSTICS_H
#define KIPPOLINK_DIAGNOSTICS_H

#include "os/os.h"

namespace kippo::diagnostics {

void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A Japanese text in the platform's 8-bit code page: code page 932 on
// Windows, UTF-8 elsewhere.
struct JapaneseText {
    const char* cp932;
    const char* utf8;
    const char* local() const { return os::kCodePage932 ? cp932 : utf8; }
};

inline constexpr JapaneseText kMutexCreateFailed{"Mutex\x8d\xec\x90\xac\x8e\xb8\x94\x73\n", "Mutex作成失敗\n"};
inline constexpr JapaneseText kAlreadyRunning{"\x93\xf1\x8f\x64\x8b\x4e\x93\xae?\n", "二重起動?\n"};
inline constexpr JapaneseText kDirectoryFull{
    "\x83\x66\x83\x42\x83\x8c\x83\x4e\x83\x67\x83\x8a\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n",
    "ディレクトリが足りません。\n"};
inline constexpr JapaneseText kNoSpace{"\x8b\xf3\x82\xab\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81\x42\n",
                                       "空きが足りません。\n"};

} // namespace kippo::diagnostics

#endif
