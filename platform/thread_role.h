#pragma once
// A thread's role ("the engine thread") as a capability of the clang
// thread-safety analysis: members that only the thread in that role touches
// are QVN_GUARDED_BY(role), the functions that touch them QVN_REQUIRES(role),
// and the thread's entry points, which the analysis cannot see being called
// on that thread, claim the role with Assume(). It costs nothing at run time
// and checks nothing there: it makes the rule visible to the compiler, so a
// function that touches the members without running in the role (called
// from another thread's code path) fails the clang build.
#include "platform/thread_annotations.h"

namespace qvn::platform {

class QVN_CAPABILITY("role") ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;
  // Called at an entry point that only the thread in the role runs.
  void Assume() const QVN_ASSERT_CAPABILITY(this) {}
};

}  // namespace qvn::platform
