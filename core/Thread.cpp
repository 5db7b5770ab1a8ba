#include "lumk/core/Thread.h"

#include <immintrin.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

namespace lumk {
namespace {

// Where a thread stands for suspend and resume. Only the owner moves it from
// kRunning to kSuspendRequested and from kSuspended to kRunning; the thread
// itself (in the suspend handler) moves it from kSuspendRequested to
// kSuspended, and to kFinished once its routine has returned.
constexpr int kRunning = 0;
constexpr int kSuspendRequested = 1;
constexpr int kSuspended = 2;
constexpr int kFinished = 3;

// What Thread's handle points at. Linux cannot create a thread suspended,
// so the new thread publishes its id and then waits at a gate until the
// starter has stored the id and applied the priority.
// Held by the owner and by the thread (two references), so that the thread
// can still report that it finished when its owner let go of it from inside
// the routine.
struct ThreadControl {
    pthread_t thread;
    unsigned int (*routine)(void*);
    void* argument;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t id;
    int state;  // kCreated -> kIdPublished -> kReleased
    std::atomic<int> references;
    // Also a futex word: the owner waits on it for a requested suspension
    // to take hold (or for the routine to return instead).
    std::atomic<int> phase;
};

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the phase is used as a futex word and from a signal handler");

constexpr int kCreated = 0;
constexpr int kIdPublished = 1;
constexpr int kReleased = 2;

void destroyControl(ThreadControl* control) {
    pthread_cond_destroy(&control->cond);
    pthread_mutex_destroy(&control->mutex);
    delete control;
}

void releaseControl(ThreadControl* control) {
    if (control->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroyControl(control);
}

// Fixed once the handler is installed (SIGRTMIN is a function call, not to
// be made inside a handler).
int g_suspendSignal = 0;
pthread_once_t g_handlerOnce = PTHREAD_ONCE_INIT;
bool g_handlerInstalled = false;

void wakePhaseWaiters(ThreadControl* control) {
    syscall(SYS_futex, reinterpret_cast<int*>(&control->phase), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Runs on the thread to stop, and keeps it here until resume changes the
// phase. It waits on the phase as a futex rather than in sigsuspend for a
// second signal: ThreadSanitizer, which delays signals to its own safe
// points, loses the thread's signal mask when a signal arrives inside a
// handler it has delayed. Only lock-free atomics and raw futex calls, which
// are async-signal-safe.
void onSuspendSignal(int, siginfo_t* info, void*) {
    const int savedErrno = errno;
    // Only our own queued requests carry a control block. The sender is
    // compared with this process as it is now: a child forked after the
    // handler was installed has another id than its parent.
    if (info && info->si_code == SI_QUEUE && info->si_pid == getpid() && info->si_value.sival_ptr) {
        auto* control = static_cast<ThreadControl*>(info->si_value.sival_ptr);
        int expected = kSuspendRequested;
        if (control->phase.compare_exchange_strong(expected, kSuspended)) {
            wakePhaseWaiters(control);
            // resume changes the phase before it wakes the futex, so a wake
            // that comes before the wait only makes the wait return at once.
            while (control->phase.load() == kSuspended)
                syscall(SYS_futex, reinterpret_cast<int*>(&control->phase), FUTEX_WAIT_PRIVATE, kSuspended, nullptr,
                        nullptr, 0);
        }
    }
    errno = savedErrno;
}

void installHandler() {
    g_suspendSignal = SIGRTMIN + Thread::kSuspendSignalOffset;
    if (g_suspendSignal > SIGRTMAX) return;
    struct sigaction action {};
    action.sa_sigaction = &onSuspendSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    g_handlerInstalled = sigaction(g_suspendSignal, &action, nullptr) == 0;
}

bool handlerReady() {
    pthread_once(&g_handlerOnce, &installHandler);
    return g_handlerInstalled;
}

// A thread inherits its starter's signal mask; suspend must get through
// whatever the starter blocks.
void unblockSuspendSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGRTMIN + Thread::kSuspendSignalOffset);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void* threadEntry(void* argument) {
    auto* control = static_cast<ThreadControl*>(argument);
    pthread_mutex_lock(&control->mutex);
    control->id = static_cast<uint32_t>(gettid());
    control->state = kIdPublished;
    pthread_cond_broadcast(&control->cond);
    while (control->state != kReleased) pthread_cond_wait(&control->cond, &control->mutex);
    unsigned int (*routine)(void*) = control->routine;
    void* routineArgument = control->argument;
    pthread_mutex_unlock(&control->mutex);
    unblockSuspendSignal();
    // The owner may let go of the control block from inside the routine;
    // this thread's reference keeps it until the end.
    routine(routineArgument);
    // A suspend that was requested but never took hold must not wait on.
    if (control->phase.exchange(kFinished) == kSuspendRequested) wakePhaseWaiters(control);
    releaseControl(control);
    return nullptr;
}

void waitForState(ThreadControl* control, int state) {
    pthread_mutex_lock(&control->mutex);
    while (control->state != state) pthread_cond_wait(&control->cond, &control->mutex);
    pthread_mutex_unlock(&control->mutex);
}

void setState(ThreadControl* control, int state) {
    pthread_mutex_lock(&control->mutex);
    control->state = state;
    pthread_cond_broadcast(&control->cond);
    pthread_mutex_unlock(&control->mutex);
}

size_t roundedStackSize(uint32_t requested) {
    size_t size = requested;
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum < PTHREAD_STACK_MIN) minimum = PTHREAD_STACK_MIN;
    if (size < static_cast<size_t>(minimum)) size = static_cast<size_t>(minimum);
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) {
        const size_t p = static_cast<size_t>(page);
        size = (size + p - 1) / p * p;
    }
    return size;
}

// Nice values: lower runs more urgently; the kernel's range is -20..19.
void applyPriority(uint32_t tid, int32_t priority) {
    if (priority == 0) return;
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (base == -1 && errno != 0) return;
    long nice = static_cast<long>(base) - 5L * static_cast<long>(priority);
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    // Raising urgency needs privileges; a refusal keeps the inherited value.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), static_cast<int>(nice));
}

void sleepFor(uint64_t nanoseconds) {
    timespec request;
    request.tv_sec = static_cast<time_t>(nanoseconds / 1000000000u);
    request.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
    timespec remaining;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

std::atomic<size_t> g_liveClosures{0};

void resumeControl(ThreadControl* control) {
    int expected = kSuspended;
    if (!control->phase.compare_exchange_strong(expected, kRunning)) return;
    wakePhaseWaiters(control);
}

}  // namespace

Thread::Thread() : m_id(kInvalidId), m_handle(nullptr) {}

Thread::~Thread() { join(); }

bool Thread::start(const ThreadDesc& desc) {
    if (m_handle || !desc.routine) return false;
    m_id = kInvalidId;

    auto* control = new (std::nothrow) ThreadControl;
    if (!control) return false;
    control->routine = desc.routine;
    control->argument = desc.argument;
    control->id = kInvalidId;
    control->state = kCreated;
    control->references.store(2);
    control->phase.store(kRunning);
    if (pthread_mutex_init(&control->mutex, nullptr) != 0) {
        delete control;
        return false;
    }
    if (pthread_cond_init(&control->cond, nullptr) != 0) {
        pthread_mutex_destroy(&control->mutex);
        delete control;
        return false;
    }

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        destroyControl(control);
        return false;
    }
    bool ok = true;
    if (desc.stackSize != 0) ok = pthread_attr_setstacksize(&attributes, roundedStackSize(desc.stackSize)) == 0;
    if (ok) ok = pthread_create(&control->thread, &attributes, &threadEntry, control) == 0;
    pthread_attr_destroy(&attributes);
    if (!ok) {
        destroyControl(control);
        return false;
    }

    waitForState(control, kIdPublished);
    m_id = control->id;
    m_handle = control;
    applyPriority(m_id, desc.priority);
    setState(control, kReleased);
    return true;
}

void Thread::join() {
    auto* control = static_cast<ThreadControl*>(m_handle);
    if (!control) return;
    m_handle = nullptr;
    m_id = kInvalidId;
    if (pthread_equal(control->thread, pthread_self())) {
        // A thread cannot wait for itself: let it end on its own.
        pthread_detach(control->thread);
    } else {
        // A stopped thread would never end.
        resumeControl(control);
        pthread_join(control->thread, nullptr);
    }
    releaseControl(control);
}

void Thread::suspend() {
    auto* control = static_cast<ThreadControl*>(m_handle);
    if (!control || pthread_equal(control->thread, pthread_self()) || !handlerReady()) return;
    int expected = kRunning;
    if (!control->phase.compare_exchange_strong(expected, kSuspendRequested)) return;
    sigval value;
    value.sival_ptr = control;
    if (pthread_sigqueue(control->thread, g_suspendSignal, value) != 0) {
        expected = kSuspendRequested;
        control->phase.compare_exchange_strong(expected, kRunning);
        return;
    }
    // Until the handler has stopped the thread or the routine has returned.
    while (control->phase.load() == kSuspendRequested)
        syscall(SYS_futex, reinterpret_cast<int*>(&control->phase), FUTEX_WAIT_PRIVATE, kSuspendRequested, nullptr,
                nullptr, 0);
}

void Thread::resume() {
    auto* control = static_cast<ThreadControl*>(m_handle);
    if (control) resumeControl(control);
}

uint32_t Thread::getCurrentThreadId() { return static_cast<uint32_t>(gettid()); }

void Thread::msleep(uint32_t milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    sleepFor(static_cast<uint64_t>(milliseconds) * 1000000u);
}

void Thread::usleep(uint32_t microseconds) { msleep(sleepMilliseconds(microseconds)); }

void Thread::wait() { sched_yield(); }

void Thread::yield() {
    msleep(0);
    _mm_pause();
}

void* RunnableThread::allocateClosure(size_t size) {
    void* closure = std::malloc(size);
    if (closure) g_liveClosures.fetch_add(1);
    return closure;
}

void RunnableThread::freeClosure(void* closure) {
    if (!closure) return;
    std::free(closure);
    g_liveClosures.fetch_sub(1);
}

size_t RunnableThread::getLiveClosureCount() { return g_liveClosures.load(); }

bool WorkerThread::start(Runnable* object, uint32_t stackSize, int32_t priority) {
    if (!object) return false;
    const ThreadDesc desc{stackSize, priority, &runThunk, object};
    return Thread::start(desc);
}

unsigned int WorkerThread::runThunk(void* object) {
    static_cast<Runnable*>(object)->run();
    return 0;
}

}  // namespace lumk
