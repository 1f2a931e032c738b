// Clang's thread-safety attributes, checked by the clang -Wthread-safety compile in make test.
// With any other compiler they expand to nothing. Names and meaning as in leveldb and abseil.
#pragma once

#if defined(__clang__)
#define KCD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KCD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KCD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KCD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KCD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KCD_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) KCD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KCD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) KCD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KCD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KCD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KCD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KCD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KCD_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KCD_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KCD_THREAD_ANNOTATION(no_thread_safety_analysis)
