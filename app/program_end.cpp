#include "app/program_end.h"

#include "raster/source.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

int finish_program(int status)
{
    if (raster::decodes_still_running() == 0)
        return status;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#ifdef _WIN32
    // Not ExitProcess, which would still run the libraries' own teardown
    // (DLL_PROCESS_DETACH) after ending the thread inside one of them.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}
