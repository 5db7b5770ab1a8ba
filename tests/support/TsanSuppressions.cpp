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
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "called_from_lib:libtbb.so\n"
           "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n";
}
#endif
