// Figures of this process (resident size, CPU time) and small statistics, shared by the
// vorlan-bench subcommands; plus the engine probes several of them use (a sample of tracked
// paths, a checked commit). Free functions, no state; any thread may call them (the engine probes
// block on the engine thread's reply).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/async_snapshotter.h"

namespace vorlan::bench {

// The value at fraction `p` (0 to 1) of the sorted values; 0 when there are none.
double percentile(std::vector<double> values, double p);

// percentile(values, 0.5): the middle value, the upper one of an even count.
double median(std::vector<double> values);

// The field "NAME:" of /proc/self/status (sizes in KiB), or -1 when it is absent.
long status_kib(std::string_view name);

// The peak resident size (VmHWM) in KiB, or -1.
long peak_rss_kib();

// Restarts the peak resident size from the current one.
void reset_peak_rss();

// The user and system CPU time of this process so far, in seconds.
double cpu_seconds();

// Every n-th regular file of the engine's index outside the `.git` capture, up to `count`.
std::vector<std::string> tracked_files(const engine::AsyncSnapshotter& handle, size_t count);

// A commit through the engine's handle; prints why it failed to stderr and answers false.
bool commit_ok(const engine::AsyncSnapshotter& handle);

}  // namespace vorlan::bench
