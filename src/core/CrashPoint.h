#pragma once

// Named points in the ticket's way from the plan to the commit where a test can make the program
// die at once, as a power cut or kill -9 would: when the environment variable MARJOLA_CRASH_AT
// names the point, the process kills itself with SIGKILL there. Without the variable (every real
// run) a point costs one comparison.
void CrashPoint(const char* step);
