#include "worker.h"

namespace bx {

// Engines join this table as they are built; a program without an engine
// fails its molecules with "Program ZV tidak dikenal".
JobServices default_job_services() {
    JobServices services;
    return services;
}

}  // namespace bx
