#ifndef VORNAL_CMD_API_PROCESS_INTERRUPT_H_
#define VORNAL_CMD_API_PROCESS_INTERRUPT_H_

namespace vornal::app {

// The interrupt signal (SIGINT) as the trigger of the shutdown.
//
// Until SubscribeToInterrupt() an interrupt has the system's default effect (the process
// ends). From then on interrupts go into a queue of one entry: the first one is kept for
// WaitForInterrupt(), any further one is dropped. Other signals keep their default effect.

// REQUIRES: called once, on the main thread.
void SubscribeToInterrupt();

// Blocks until an interrupt arrived (at once if one already did). REQUIRES: after
// SubscribeToInterrupt(), on the main thread.
void WaitForInterrupt();

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_PROCESS_INTERRUPT_H_
