#pragma once

class QThreadPool;

// The program's shared worker pool: HTTP requests, the installer download and the searches that
// dialogs start run here. It is not QThreadPool::globalInstance(): Qt paints scaled pixmaps on the
// user-interface thread with the help of the global pool and waits for its threads, so a request
// waiting there for a slow server would freeze the windows (a two-core machine has two threads
// in it). Never destroyed: a task may still run when the program ends, and nothing must wait for
// it after the application object is gone. Callable from any thread.
QThreadPool& SharedWorkerPool();
