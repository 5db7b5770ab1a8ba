// Compiled into every test program (an interface source of the support
// library). Debian's oneTBB is not built with ThreadSanitizer: the memory
// calls it makes itself (its task and arena bookkeeping) are ignored, since
// the synchronisation around them is invisible to the tool. Our own code,
// the bodies of parallel loops included, is instrumented and still checked.
// FFmpeg's video decoder, behind OpenCV's video capture, hands frames between
// its own threads in the same invisible way.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "called_from_lib:libtbb.so\n"
           "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n";
}
#endif
