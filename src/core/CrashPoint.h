#pragma once

// Named points in the ticket's way from the plan to the commit where a test can make the program
// die at once, as a power cut or kill -9 would: when the environment variable MARJOLA_CRASH_AT
// names the point, the process kills itself with SIGKILL there. Without the variable (every real
// run) a point costs one comparison.
void CrashPoint(const char* step);

// A simulation of the engine in one process ends its "program" at these points instead: the hook
// is called at every point and may raise an exception of its own that no step of the engine
// catches. Null (the default) in the program. Set it on the thread that runs the print cycle,
// before the cycle runs.
using TCrashPointHook = void (*)(const char* step);
void SetCrashPointHook(TCrashPointHook hook);
