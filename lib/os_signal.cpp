// Signals between processes through named semaphores, and the library's signal handler table.
#include "lib/os_signal.h"

#include <atomic>
#include <cstdlib>

#include "lib/os_thread.h"
#include "lib/print.h"
#include "platform/semaphore.h"
#include "platform/spawn.h"

namespace {

// Handlers for signals 2 and 15, indexed by SlotOf.
std::atomic<VarnSignalHandler> handlers[2];

// The own semaphore pair, and the id it was made for (a forked child must not remove it).
PlatformSemaphore stopSemaphore;    // "-SIGTERM", signal 2
PlatformSemaphore toggleSemaphore;  // "-SIGINT", signal 15
uint64_t registeredProcess = 0;
bool registered = false;

// How long the watcher waits on one semaphore before it looks at the other.
constexpr uint32_t WATCH_ROUND_MS = 100;
// The watcher's stack: well above the nominal 4,096 bytes, since a thread has only the stack it
// asks for and the handlers it runs (a shutdown) format and write messages.
constexpr uint64_t WATCHER_STACK_SIZE = 256 * 1024;

int SlotOf(int signal)
{
    return signal == VARN_SIGNAL_STOP ? 0 : signal == VARN_SIGNAL_TOGGLE ? 1 : -1;
}

// The semaphore name that carries `signal` to `processId`.
void SemaphoreName(char *name, uint64_t size, uint64_t processId, int signal)
{
    VarnPrintString(name, size, signal == VARN_SIGNAL_STOP ? "%016Y-SIGTERM" : "%016Y-SIGINT",
                    processId);
}

void Raise(int signal)
{
    VarnSignalHandler handler = handlers[SlotOf(signal)].load();
    if (handler != nullptr)
        handler(signal);
}

void RemoveAtExit()
{
    VarnSignalRemove();
}

// Waits on the stop semaphore without delay and on the toggle semaphore for one round, so that
// one thread serves both and its handlers never run at the same time.
void WatcherMain(void *)
{
    for (;;) {
        int stop = PlatformSemaphoreWait(&stopSemaphore, 0);
        if (stop == 0) {
            Raise(VARN_SIGNAL_STOP);
            continue;
        }
        int toggle = stop < 0 ? -1 : PlatformSemaphoreWait(&toggleSemaphore, WATCH_ROUND_MS);
        if (toggle == 0)
            Raise(VARN_SIGNAL_TOGGLE);
        else if (toggle < 0)
            std::exit(-1);
    }
}

int RegisterOnce()
{
    if (registered)
        return 0;
    uint64_t self = VarnProcessId();
    if (self == 0)
        return -1;
    char name[sizeof(PlatformSemaphore::name)];
    SemaphoreName(name, sizeof name, self, VARN_SIGNAL_TOGGLE);
    if (PlatformSemaphoreCreate(&toggleSemaphore, name) != 0)
        return -1;
    SemaphoreName(name, sizeof name, self, VARN_SIGNAL_STOP);
    registeredProcess = self;
    if (PlatformSemaphoreCreate(&stopSemaphore, name) != 0 ||
        VarnThreadBegin(nullptr, WatcherMain, nullptr, WATCHER_STACK_SIZE) != 0) {
        VarnSignalRemove();
        PlatformSemaphoreClose(&toggleSemaphore);
        PlatformSemaphoreClose(&stopSemaphore);
        registeredProcess = 0;
        return -1;
    }
    std::atexit(RemoveAtExit);
    registered = true;
    return 0;
}

}  // namespace

int VarnSignalRegister(int signal, VarnSignalHandler handler)
{
    if (RegisterOnce() != 0)
        return -1;
    int slot = SlotOf(signal);
    if (slot < 0)
        return -1;
    handlers[slot].store(handler);
    return 0;
}

int VarnSignal(uint64_t processId, int signal)
{
    if (signal == 0)
        return PlatformProcessAlive(processId) ? 0 : -1;
    bool own = processId == VarnProcessId();
    if (signal == VARN_SIGNAL_KILL) {
        if (own)
            std::exit(-1);
        return PlatformProcessKill(processId);
    }
    if (SlotOf(signal) < 0)
        return -1;
    if (own) {
        Raise(signal);
        return 0;
    }
    char name[sizeof(PlatformSemaphore::name)];
    SemaphoreName(name, sizeof name, processId, signal);
    PlatformSemaphore semaphore{};
    if (PlatformSemaphoreOpen(&semaphore, name) != 0)
        return -1;
    int result = PlatformSemaphoreRelease(&semaphore);
    PlatformSemaphoreClose(&semaphore);
    return result;
}

void VarnSignalRemove()
{
    // The handles stay open: the watcher may be waiting on them while the process ends.
    if (registeredProcess == 0 || registeredProcess != VarnProcessId())
        return;
    if (stopSemaphore.handle != nullptr)
        PlatformSemaphoreRemove(stopSemaphore.name);
    if (toggleSemaphore.handle != nullptr)
        PlatformSemaphoreRemove(toggleSemaphore.name);
}
