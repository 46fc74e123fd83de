#pragma once

#include "SerialChannel.h"

// Marks the worker busy while a slot waits for replies (onReadyRead then
// leaves the input to the wait); on every way out it clears the mark and
// queues what the wait left in the parser.
class WaitScope
{
public:
    explicit WaitScope(SerialChannelWorker* worker) : worker(worker) { worker->busy = true; }
    ~WaitScope()
    {
        worker->busy = false;
        worker->settle();
    }

private:
    SerialChannelWorker* worker;
};
