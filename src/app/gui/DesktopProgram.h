#pragma once

// The desktop program's entry: one instance per user, the splash window while the main window and
// the data module are built, the "Marjola Modern" style, then the event loop until the main window
// closes. Returns the process's exit status (1 when another instance runs already).
int RunDesktopProgram(int& argc, char** argv);
