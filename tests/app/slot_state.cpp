// The library's slot table, read where Qt's keywords do not reach.
#include "slots.h"

namespace devicewindow {

bool slotZeroClaimed() { return kippo::slots[0].mutex != nullptr; }

} // namespace devicewindow
