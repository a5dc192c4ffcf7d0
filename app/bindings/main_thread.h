// Work handed to the application's main (GUI) thread from any thread, run in the order it
// was handed over.
//
// The work goes through a locked queue of our own and only a capture-free call goes
// through Qt's event queue, so what the work captured on the handing thread is visibly
// published to the main thread (ThreadSanitizer cannot see through Qt's uninstrumented
// event queue). Work handed to an application that has ended is dropped with it, as its
// posted events were. Guard what the work touches (QPointer, weak pointers) as for any
// queued call.
#pragma once

#include <functional>

void postToMainThread(std::function<void()> work);
