#pragma once

#include "HError/Error.hpp"

namespace WCollectionEngine {

// What the engine asks of a collection module. Only the interface lives here, so that modules
// implement it without linking the engine that holds them.
class IModule {
  public:
    virtual ~IModule() = default;

    // Creates and starts the client's driver (blocking until it is connected and subscribed),
    // then the unpack task; returns the driver's start error unchanged.
    virtual HError::TStatus StartClientModule() = 0;

    // Orderly stop, first half: the driver disconnects and closes its queue.
    virtual void Stop() = 0;
    // Second half: returns once the unpack task has drained the driver queue and closed the bus.
    virtual void Wait() = 0;
};

}  // namespace WCollectionEngine
