/*
 * Turns one repack job into metrics, trace fields and messages to the engine. A run ends in one of
 * three ways: the merge fails, it finds nothing to merge, or it yields a plan whose old files may
 * go once the engine agrees. The first sends WorkerFailed, the others RepackFinished through
 * emit_result, so each run closes with a single final message. A refresh request comes before that
 * message only when there is a plan.
 */
#include "src/engine/repack_worker.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/base/dir_names.h"
#include "src/base/metrics.h"
#include "src/base/trace.h"

namespace vorlan::engine {
namespace {

// The packs whose files `obsolete_files` names, each once: the file names without extension.
std::vector<std::string> pack_names(const std::vector<std::string>& obsolete_files) {
  std::vector<std::string> names;
  for (const std::string& file : obsolete_files) {
    const size_t slash = file.rfind('/');
    // Both views point into `file`; emplace_back makes the owned copy. For "/s/pack/p1.pack" and
    // "/s/pack/p1.idx" the name is "p1" both times, so the second is not added. Without a dot,
    // rfind gives npos and the whole name is kept.
    std::string_view name =
        std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1);
    name = name.substr(0, name.rfind('.'));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return static_cast<double>(ms < 0 ? 0 : ms);
}

}  // namespace

void emit_result(std::string_view target, std::chrono::steady_clock::time_point start,
                 const WorkerResultSender& results, Lane lane, uint64_t run_id,
                 const RepackOutcome& outcome) {
  const std::string target_label(target);
  base::metrics::histogram("codebase_snapshot.client.repack.duration_ms", elapsed_ms(start),
                           {{"target", target_label}});
  // Only kRefreshAborted counts as an error; a run that found nothing to merge passes a default
  // outcome.
  const bool aborted = outcome.kind == RepackOutcome::Kind::kRefreshAborted;
  base::metrics::counter("codebase_snapshot.client.repack.attempts",
                         {{"outcome", aborted ? "error" : "success"}, {"target", target_label}});
  base::trace::record("packs_merged", outcome.packs_merged);
  base::trace::record("objects_written", outcome.objects_written);
  (void)results(
      WorkerResult{.lane = lane, .run_id = run_id, .body = RepackFinished{.outcome = outcome}});
}

void run_repack(RepackJob job, const WorkerResultSender& results) {
  base::trace::Span span("repack_worker");
  span.record("target", job.target());
  const auto start = std::chrono::steady_clock::now();

  auto merged = job.repacker.run_merge();
  // Records its own metrics because emit_result would send RepackFinished, and this run must end
  // in WorkerFailed.
  if (!merged) {
    const std::string target(job.target());
    base::metrics::histogram("codebase_snapshot.client.repack.duration_ms", elapsed_ms(start),
                             {{"target", target}});
    base::metrics::counter("codebase_snapshot.client.repack.attempts",
                           {{"outcome", "error"}, {"target", target}});
    (void)results(WorkerResult{.lane = job.lane(),
                               .run_id = job.run_id,
                               .body = WorkerFailed{fmt::format("geometric repack merge failed: {}",
                                                                merged.error().message())}});
    return;
  }
  if (!*merged) {
    emit_result(job.target(), start, results, job.lane(), job.run_id, RepackOutcome{});
    return;
  }
  const storage::MergePlan& plan = **merged;
  // Starts as aborted, so a request not accepted, an empty answer or one other than kProceed all
  // report that without code of their own.
  RepackOutcome outcome{.kind = RepackOutcome::Kind::kRefreshAborted,
                        .packs_merged = plan.packs_merged,
                        .objects_written = plan.objects_written};

  auto [ack_sender, ack] = base::make_oneshot<RefreshAck>();
  // The request carries bare pack names, while the plan keeps the full paths for the unlink calls
  // below. If sending fails, waiting is skipped.
  const bool asked = results(
      WorkerResult{.lane = job.lane(),
                   .run_id = job.run_id,
                   .body = RefreshRequest{.ack = std::move(ack_sender),
                                          .merged_packs = pack_names(plan.obsolete_files)}});
  if (asked) {
    auto answer = ack.wait();
    if (answer && *answer == RefreshAck::kProceed) {
      // Every reader of the engine now lists the new pack; a removal that fails leaves that file.
      for (const std::string& file : plan.obsolete_files) (void)::unlink(file.c_str());
      // Set even when an unlink failed, so leftover files do not turn the run into an error.
      outcome.kind = RepackOutcome::Kind::kMerged;
    }
  }
  emit_result(job.target(), start, results, job.lane(), job.run_id, outcome);
}

uint64_t count_idx_files(const std::string& dir) {
  // Runs on the engine thread each time a repack lane comes due: a listing off the heap.
  uint64_t count = 0;
  base::for_each_dir_name(dir.c_str(), [&](std::string_view name) {
    // "p1.idx" counts; ".idx" has its dot at 0 and "p1.idx.tmp" ends in "tmp", so neither does.
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "idx") ++count;
  });
  return count;
}

}  // namespace vorlan::engine
