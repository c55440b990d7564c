#include "cmd/api/process/interrupt.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace vornal::app {
namespace {

sem_t interrupt_queue;
std::atomic<bool> interrupt_queued{false};

// Runs on whichever thread the signal hits; sem_post is async-signal-safe.
void OnInterrupt(int) {
  if (!interrupt_queued.exchange(true)) sem_post(&interrupt_queue);
}

}  // namespace

void SubscribeToInterrupt() {
  sem_init(&interrupt_queue, 0, 0);
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

void WaitForInterrupt() {
  while (sem_wait(&interrupt_queue) != 0 && errno == EINTR) {
  }
}

}  // namespace vornal::app
