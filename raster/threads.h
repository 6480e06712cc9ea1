#pragma once

namespace raster {

// The cores this process may run on: its affinity mask (taskset, a Windows
// job or process affinity), not every core of the machine, and at least 1.
// Every pool of threads sizes itself by it (the tile workers, the decoders'
// own threads), so that a process pinned to two of sixteen cores starts
// two threads of each kind, not sixteen. std::thread::hardware_concurrency
// and, on Windows, Qt 6.4's QThread::idealThreadCount count the machine's.
unsigned usable_cores();

}  // namespace raster
