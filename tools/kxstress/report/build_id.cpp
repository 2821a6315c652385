// Alone in its file: a new commit recompiles only this.
#include "report/json_report.h"

#ifndef KXSTRESS_BUILD_ID
#  define KXSTRESS_BUILD_ID ""
#endif

namespace kxstress {

const char* build_id() { return KXSTRESS_BUILD_ID; }

} // namespace kxstress
