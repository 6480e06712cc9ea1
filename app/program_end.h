#pragma once

// What main() returns once its event loop has ended: `status`, for the
// program to end as usual; or, while a decode that could not be stopped
// still runs on a thread of its own (a run closed during libheif's or a Qt
// reader's decode), it does not return but ends the process at once with
// `status`, its output flushed. The program's static objects and libraries
// must not be torn down under that thread, and nothing is left to do: the
// closed run cleaned up before it returned, and what a leftover sweep did
// not remove goes with a later run into the folder.
int finish_program(int status);
