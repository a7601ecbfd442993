#pragma once
// Where the server's children are forked, so that nothing it started outlives it, a SIGKILL
// included.
//
// A child gets SIGKILL as its parent-death signal. The kernel sends that signal when the
// *thread* that forked the child ends, not the process, so every fork happens on one launcher
// thread that lasts as long as the process. The signal ends the child itself, not what the
// child started; for those a keeper process (forked once, beside the children) holds the
// process group of every child still running and kills each group once the server is gone (it
// reads the end of a pipe only the server writes to). A descendant that left its group
// (setsid) is found by Process::Kill while the server lives, not by the keeper after it died.
#include <sys/types.h>

#include <functional>

namespace orv::process {

// Forks on the launcher thread. In the child, the parent-death signal is set (the child ends at
// once when the server already has), then `child` runs: it may make only system calls and ends
// in exec or _exit. The parent gets the child's pid, or -1 with errno set. The child's pid
// names its process group to the keeper from now on, until ForgetGroup.
pid_t ForkChild(const std::function<void()>& child);

// The group of the child is no longer the keeper's to kill: called once the group was killed
// and before the child is reaped, so that the pid cannot name another process meanwhile.
void ForgetGroup(pid_t child);

}  // namespace orv::process
