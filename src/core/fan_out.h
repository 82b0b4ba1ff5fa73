// Spreading the independent steps of one request over a thread pool while the calling thread
// takes part. The caller never waits for a task that has not started, so fanning out onto the very
// pool the caller runs on cannot deadlock, however busy that pool is.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// Hands a task to another thread (a thread pool's post). Empty: everything runs on the caller.
using Spawn = std::function<void(std::function<void()>)>;

// Runs step(i) once for every i in [0, n), on the calling thread and on up to `helpers` tasks
// given to `spawn`, and returns when every step has returned. Steps run in any order and
// concurrently; each must write only what belongs to its own index. A helper that starts after all
// steps are taken returns at once without touching `step`.
void fanOut(std::size_t n, std::size_t helpers, const Spawn& spawn, const std::function<void(std::size_t)>& step);

}  // namespace core
