// Lock annotations that clang's -Wthread-safety checks: a field says which
// mutex guards it, a function which mutexes it needs held or takes itself.
// Other compilers see nothing. Only toolkit::Mutex carries the capability,
// since clang cannot analyse libstdc++'s std::mutex.
#pragma once

#if defined(__clang__)
#define TOOLKIT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOOLKIT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOOLKIT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOOLKIT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOOLKIT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOOLKIT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) TOOLKIT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TOOLKIT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) TOOLKIT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOOLKIT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOOLKIT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TOOLKIT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TOOLKIT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOOLKIT_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOOLKIT_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TOOLKIT_THREAD_ANNOTATION(no_thread_safety_analysis)
