// The mark of what the shared library exports: every class and function that a host may use.
// Everything else stays inside libhalvorn.so, which is built with hidden visibility.
#ifndef HALVORN_EXPORT_H
#define HALVORN_EXPORT_H

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "libhalvorn's headers need C++17 or later: compile with -std=c++17"
#endif

#if defined(__GNUC__) || defined(__clang__)
#define HALVORN_API __attribute__((visibility("default")))
#else
#define HALVORN_API
#endif

#endif
