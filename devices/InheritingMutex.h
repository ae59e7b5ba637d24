#pragma once
// A mutex whose holder takes on the priority of the threads waiting for it (POSIX priority
// inheritance). The serial device threads run at a real-time priority so that a unit answers as
// a unit does, whatever else the machine is busy with; the state they share with the programs'
// and the tests' threads sits behind this mutex, so a thread of normal priority that the
// scheduler put aside while it held the lock is run at once until it lets go, instead of keeping
// the device thread, and the unit's answer, waiting for its next turn on a busy CPU.
// BasicLockable and Lockable: works with std::lock_guard, std::unique_lock and
// std::condition_variable_any.
#include <pthread.h>

namespace devices {

class InheritingMutex {
public:
    InheritingMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Without priority inheritance (not built into the C library) it is a plain mutex.
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace devices
