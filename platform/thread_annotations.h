#pragma once
// Clang's thread-safety annotations: which lock guards a member, which lock a
// function needs, takes or gives back. The clang build checks them
// (-Wthread-safety, an error there like every warning of ours); other
// compilers see nothing.
//
// A lock's own functions carry QVN_NO_THREAD_SAFETY_ANALYSIS: their bodies
// take the lock underneath, which the analysis cannot see, while their
// callers are still checked against the annotations.
#if defined(__clang__)
#define QVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QVN_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#define QVN_CAPABILITY(name) QVN_THREAD_ANNOTATION(capability(name))
// A class whose object holds a lock for its lifetime.
#define QVN_SCOPED_CAPABILITY QVN_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only while the lock is held.
#define QVN_GUARDED_BY(x) QVN_THREAD_ANNOTATION(guarded_by(x))
// A function its caller calls with the locks held.
#define QVN_REQUIRES(...) QVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks and returns with them held.
#define QVN_ACQUIRE(...) QVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives back locks held when it was called.
#define QVN_RELEASE(...) QVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define QVN_TRY_ACQUIRE(...) QVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function its caller must not call with the locks held (checked in the
// caller only, not further up: see the negative requirements of the clang
// documentation for the transitive form, which needs -Wthread-safety-negative).
#define QVN_EXCLUDES(...) QVN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns only when the calling thread holds the lock.
#define QVN_ASSERT_CAPABILITY(x) QVN_THREAD_ANNOTATION(assert_capability(x))
// A function whose body the analysis leaves alone (say why where it is used).
#define QVN_NO_THREAD_SAFETY_ANALYSIS QVN_THREAD_ANNOTATION(no_thread_safety_analysis)
