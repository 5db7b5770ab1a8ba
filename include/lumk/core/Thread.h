#pragma once

#include <cstddef>
#include <cstdint>

#include "lumk/Export.h"

namespace lumk {

// What a thread runs and how it is started.
struct ThreadDesc {
    // Bytes of stack; 0 takes the system default. Other values are rounded up
    // to the system minimum and to whole pages.
    uint32_t stackSize;
    // 0 is normal; positive values run more urgently, negative values less.
    // Applied best effort as a nice offset of 5 per step (relative to the
    // starting thread) before the routine runs; a refused change is ignored.
    int32_t priority;
    unsigned int (*routine)(void* argument);
    void* argument;
};

// Owns one system thread. Used by its owner's thread only.
class LUMK_CORE_API Thread {
public:
    static constexpr uint32_t kInvalidId = 0xFFFFFFFFu;

    // The signal suspend sends, as an offset from SIGRTMIN (SIGRTMIN + 4):
    // the stopped thread waits inside its handler until resume lets it go.
    // OvrinCore installs the handler on the first suspend; the host must not
    // use this signal for anything else, and a thread routine must not block
    // it (suspend would then wait for ever).
    static constexpr int kSuspendSignalOffset = 4;

    Thread();
    // The same as join.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits for the held thread to end and lets go of it; returns at once
    // when no thread is held. A suspended thread is resumed first. Called on
    // the held thread itself (a routine ending or stopping its own owner) it
    // cannot wait: it detaches the thread, which ends on its own, and lets
    // go of it at once, so start can be used again.
    void join();

    // Stops the held thread wherever it is and returns once it has stopped
    // (or once its routine has returned, when it ends first). Returns at
    // once when no thread is held, when the thread is already suspended
    // (suspensions do not nest: one resume ends them) or when called on the
    // held thread itself, which is refused: nobody could resume it.
    //
    // A thread stopped while it holds a lock keeps holding it: anyone who
    // needs that lock (a mutex of the routine, but also one inside the C
    // library, such as the allocator's or a stdio stream's) blocks until
    // resume. The caller must not take such locks between suspend and
    // resume. System calls interrupted by the stop may return EINTR in the
    // stopped thread, as after any signal.
    void suspend();
    // Lets a thread stopped by suspend go on. Does nothing when no thread is
    // held or the thread is not suspended.
    void resume();

    // True from a successful start until join or destruction, also after
    // the routine has returned.
    bool isRunning() const { return m_handle != nullptr; }
    // The system (Linux) id of the held thread, or kInvalidId.
    uint32_t getId() const { return m_id; }

    static uint32_t getCurrentThreadId();
    // 0 only gives up the time slice.
    static void msleep(uint32_t milliseconds);
    // Sleeps sleepMilliseconds(microseconds) milliseconds.
    static void usleep(uint32_t microseconds);
    static constexpr uint32_t sleepMilliseconds(uint32_t microseconds) { return microseconds / 1000u; }
    // Gives the rest of the time slice to another ready thread, if any.
    static void wait();
    // A zero-length sleep and one processor pause hint.
    static void yield();

protected:
    // Starts desc.routine(desc.argument) on a new thread. Returns once the
    // thread's id is stored and its priority applied; the routine starts
    // only then. False (and kInvalidId) when the thread cannot be created or
    // a thread is already held.
    bool start(const ThreadDesc& desc);

private:
    uint32_t m_id;
    void* m_handle;
};

// Starts a thread that calls a member function of an object. The closure
// memory is allocated and freed by OvrinCore, whichever library the starting
// template below is compiled into.
class LUMK_CORE_API RunnableThread : public Thread {
public:
    // Runs (object->*Method)() on a new thread. False when object is null,
    // memory runs out or the thread cannot be started; the closure is then
    // freed here, otherwise by the new thread once Method returns.
    template <class T, void (T::*Method)()>
    bool start(T* object, uint32_t stackSize = 0, int32_t priority = 0) {
        if (!object) return false;
        auto* closure = static_cast<Closure*>(allocateClosure(sizeof(Closure)));
        if (!closure) return false;
        closure->trampoline = &invoke<T, Method>;
        closure->object = object;
        const ThreadDesc desc{stackSize, priority, &runClosure, closure};
        if (Thread::start(desc)) return true;
        freeClosure(closure);
        return false;
    }

    // Closures allocated and not yet freed, process-wide (diagnostics).
    static size_t getLiveClosureCount();

protected:
    // Null when memory runs out.
    static void* allocateClosure(size_t size);
    static void freeClosure(void* closure);

private:
    struct Closure {
        void (*trampoline)(void* object);
        void* object;
    };

    template <class T, void (T::*Method)()>
    static void invoke(void* object) {
        (static_cast<T*>(object)->*Method)();
    }

    static unsigned int runClosure(void* argument) {
        auto* closure = static_cast<Closure*>(argument);
        closure->trampoline(closure->object);
        freeClosure(closure);
        return 0;
    }
};

// What a WorkerThread runs: its first virtual operation.
class LUMK_INTERFACE Runnable {
public:
    virtual void run() = 0;

protected:
    ~Runnable() = default;
};

// Starts a thread that calls run of an object.
class LUMK_CORE_API WorkerThread : public Thread {
public:
    // False when object is null or the thread cannot be started. The object
    // must outlive the thread (join before it ends).
    bool start(Runnable* object, uint32_t stackSize = 0, int32_t priority = 0);

protected:
    // Calls run of the Runnable passed as object; returns 0.
    static unsigned int runThunk(void* object);
};

}  // namespace lumk
