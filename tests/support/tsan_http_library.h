// ThreadSanitizer's view of the HTTP library, for the programs that run it: include in exactly one
// source file of a test program.
#ifndef TESTS_TOLVEK_UTILS_TSAN_HTTP_LIBRARY_H
#define TESTS_TOLVEK_UTILS_TSAN_HTTP_LIBRARY_H

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not instrumented: ThreadSanitizer sees none of its inlined
// synchronisation (the fast path of its function-local statics, its atomics), yet would see the
// memcpy and memcmp calls it makes and report races between its worker threads that are none.
// The library's calls into the runtime are left out; this project's code, which the library calls,
// is watched as everywhere else.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

#endif
