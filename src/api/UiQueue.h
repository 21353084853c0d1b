#pragma once

#include <functional>

// Runs UiProc on the user-interface thread (the thread of QCoreApplication::instance()). On that
// thread it runs at once, before returning; from any other thread it is posted to the UI thread's
// queue and this returns without waiting. Posted jobs run in the order posted. An empty UiProc,
// or a process without a QCoreApplication, does nothing. A posted job never lets an exception
// into the event loop: it is logged with qWarning and dropped. Callable from any thread.
void QueueOnUi(std::function<void()> UiProc);
