// Compiled into every test program (an interface source of the support
// library). Debian's oneTBB is not built with ThreadSanitizer: the memory
// calls it makes itself (its task and arena bookkeeping) are ignored, since
// the synchronisation around them is invisible to the tool. Our own code,
// the bodies of parallel loops included, is instrumented and still checked.
// The same holds for Debian's FFmpeg, which OpenCV's video reader uses: its
// decoder runs frame threads of its own (OpenCV asks for one per processor,
// with no way to ask for fewer) that hand packets and frame buffers over with
// atomics the tool cannot see.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>

#include <sanitizer/tsan_interface.h>

#include <oneapi/tbb/detail/_small_object_pool.h>

extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "called_from_lib:libtbb.so\n"
           "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n";
}

// oneTBB builds its tasks and partition nodes (inline, in our instrumented
// code) in memory from per-thread pools inside the library, which hand a
// block freed by one thread on to another with synchronisation the tool
// cannot see. So a task built by one caller's loop where another caller's
// task stood looks like a race. These definitions take the library's place
// for every caller in the process and make each hand-over visible: freeing
// a block releases it, taking a block acquires it, as malloc and free do.
namespace tbb::detail::r1 {
namespace {
using AllocateWithContext = void* (*)(d1::small_object_pool*&, std::size_t, const d1::execution_data&);
using Allocate = void* (*)(d1::small_object_pool*&, std::size_t);
using DeallocateWithContext = void (*)(d1::small_object_pool&, void*, std::size_t, const d1::execution_data&);
using Deallocate = void (*)(d1::small_object_pool&, void*, std::size_t);

struct LibraryPools {
    AllocateWithContext allocateWithContext;
    Allocate allocate;
    DeallocateWithContext deallocateWithContext;
    Deallocate deallocate;
};

template <class Fn>
Fn find(void* library, const char* symbol) {
    void* found = library != nullptr ? dlsym(library, symbol) : nullptr;
    if (found == nullptr) std::abort();
    return reinterpret_cast<Fn>(found);
}

// Looked up once, when the program starts: a lookup later could wait for
// the loader's lock while a library unloads and joins this very thread.
// The library is opened here too, so it stays for the process's life even
// where only a library that the program loads itself uses it.
const LibraryPools& libraryPools() {
    static const LibraryPools pools = [] {
        void* library = dlopen("libtbb.so.12", RTLD_NOW | RTLD_GLOBAL);
        return LibraryPools{
            find<AllocateWithContext>(
                library, "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE"),
            find<Allocate>(library, "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm"),
            find<DeallocateWithContext>(
                library, "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE"),
            find<Deallocate>(library, "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm")};
    }();
    return pools;
}

__attribute__((constructor)) void findLibraryPools() { libraryPools(); }
}  // namespace

__attribute__((visibility("default"), used)) void* allocate(d1::small_object_pool*& pool, std::size_t bytes,
                                                            const d1::execution_data& ed) {
    void* block = libraryPools().allocateWithContext(pool, bytes, ed);
    __tsan_acquire(block);
    return block;
}

__attribute__((visibility("default"), used)) void* allocate(d1::small_object_pool*& pool, std::size_t bytes) {
    void* block = libraryPools().allocate(pool, bytes);
    __tsan_acquire(block);
    return block;
}

__attribute__((visibility("default"), used)) void deallocate(d1::small_object_pool& pool, void* block,
                                                             std::size_t bytes, const d1::execution_data& ed) {
    __tsan_release(block);
    libraryPools().deallocateWithContext(pool, block, bytes, ed);
}

__attribute__((visibility("default"), used)) void deallocate(d1::small_object_pool& pool, void* block,
                                                             std::size_t bytes) {
    __tsan_release(block);
    libraryPools().deallocate(pool, block, bytes);
}
}  // namespace tbb::detail::r1
#endif
