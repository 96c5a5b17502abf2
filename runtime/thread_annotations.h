// Clang thread-safety annotations. Under clang with -Wthread-safety the compiler proves that every
// member marked GUARDED_BY is only touched with its mutex held; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TILO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TILO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TILO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TILO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TILO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TILO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TILO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TILO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TILO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TILO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TILO_THREAD_ANNOTATION(no_thread_safety_analysis)
