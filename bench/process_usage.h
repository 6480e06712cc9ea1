#pragma once

namespace korvel_bench {

struct Usage {
    double cpu_s = 0;
    double peak_mb = 0;
};

// CPU time of the whole process (every thread) and its peak memory.
Usage process_usage();

}  // namespace korvel_bench
