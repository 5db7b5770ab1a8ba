#include "lumk/core/Thread.h"

#include <immintrin.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

namespace lumk {
namespace {

// What Thread's handle points at. Linux cannot create a thread suspended,
// so the new thread publishes its id and then waits at a gate until the
// starter has stored the id and applied the priority.
struct ThreadControl {
    pthread_t thread;
    unsigned int (*routine)(void*);
    void* argument;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t id;
    int state;  // kCreated -> kIdPublished -> kReleased
};

constexpr int kCreated = 0;
constexpr int kIdPublished = 1;
constexpr int kReleased = 2;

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
    // From here on the control block belongs to the owner (who may end it
    // from inside the routine); it is not touched again.
    routine(routineArgument);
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

void destroyControl(ThreadControl* control) {
    pthread_cond_destroy(&control->cond);
    pthread_mutex_destroy(&control->mutex);
    delete control;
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

}  // namespace

Thread::Thread() : m_id(kInvalidId), m_handle(nullptr) {}

Thread::~Thread() {
    auto* control = static_cast<ThreadControl*>(m_handle);
    if (!control) return;
    if (pthread_equal(control->thread, pthread_self())) {
        // A thread cannot wait for itself: let it end on its own.
        pthread_detach(control->thread);
        destroyControl(control);
        m_handle = nullptr;
        m_id = kInvalidId;
        return;
    }
    join();
}

bool Thread::start(const ThreadDesc& desc) {
    if (m_handle || !desc.routine) return false;
    m_id = kInvalidId;

    auto* control = new (std::nothrow) ThreadControl;
    if (!control) return false;
    control->routine = desc.routine;
    control->argument = desc.argument;
    control->id = kInvalidId;
    control->state = kCreated;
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
    if (pthread_equal(control->thread, pthread_self())) return;
    pthread_join(control->thread, nullptr);
    destroyControl(control);
    m_handle = nullptr;
    m_id = kInvalidId;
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
