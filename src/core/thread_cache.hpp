// Forking a thread: runs a body on a thread of its own, at once, without waiting for it.
//
// The threads come from a cache: a body goes to a thread that has finished its last body and waits for
// another, or to a new thread when none waits. So every body starts promptly on a thread of its own, as
// with a new detached thread (bodies may block for as long as they like; the cache grows), without making
// a thread for each of the many short bodies of every page (on a busy machine a new thread also waits for
// its first time slice). A thread left without work for 30 seconds ends.
//
// Any thread may call forkThread. A failure that escapes a body is reported on standard error as an
// uncaught thread failure ("tarnwick: " + its text form) and ends only that body; bodies that must report
// their failures otherwise catch them themselves. forkThread throws only when no thread can be made.
#pragma once

#include <functional>

namespace tarnwick {

void forkThread(std::function<void()> body);

}  // namespace tarnwick
