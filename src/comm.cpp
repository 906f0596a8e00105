// The transfer protocol and the ready-made status callback.
#include "velmo.h"
#include "wire.hpp"

extern "C" {

int32_t velmo_empty_status_callback(velmodata*) { return 0; }

} // extern "C"
