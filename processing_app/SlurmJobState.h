#pragma once
// Whether a Slurm job has ended, as the cluster's own squeue says: a lock left by a task whose
// node died is known to be gone once Slurm has ended that job.
#include <optional>
#include <string>

// True when squeue says the job has ended (a final state, or a job id it no longer knows),
// false while it is pending, running or ending; no value when that cannot be told (no squeue,
// no answer, an answer of another kind, a job id that is no Slurm job id). Asked at most every
// 30 s per job; the answer is awaited at most 20 s.
std::optional<bool> SlurmJobEnded(const std::string& job);
