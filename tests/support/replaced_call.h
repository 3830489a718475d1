// One platform call of the library replaced while its holder lives: the row
// of the table of platform calls gets the replacement, and the platform's own
// call back when the holder goes. For tests and fuzz targets.
#ifndef KIPPOTEST_REPLACED_CALL_H
#define KIPPOTEST_REPLACED_CALL_H

#include "os/system_calls.h"

#include <type_traits>

namespace kippotest {

template <class Function>
class ReplacedCall {
public:
    ReplacedCall(kippo::os::SystemCall<Function>& row, std::type_identity_t<Function>* replacement) : row_(row) {
        row_.replace(replacement);
    }
    ~ReplacedCall() { row_.replace(nullptr); }
    ReplacedCall(const ReplacedCall&) = delete;
    ReplacedCall& operator=(const ReplacedCall&) = delete;

private:
    kippo::os::SystemCall<Function>& row_;
};

} // namespace kippotest

#endif
