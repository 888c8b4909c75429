/*
 * Start sets the process up in two steps: it first asks the reaper to start sweeping as a
 * subreaper, and only if that works does it look for a cgroup base. That base is either the
 * directory the options give or the delegated own cgroup, once the agent has been moved into its
 * leaf. The outcome lands in subreaper_, cgroup_base_ and description_, which TurnProcesses reads
 * as a friend, while kept_cgroups_ changes under mu_ as turns end.
 */
#include "agent/cli/containment.h"

#include <unistd.h>

#include "agent/cli/turn_processes.h"
#include "toolkit/cgroup.h"
#include "toolkit/format.h"
#include "toolkit/reaper.h"

namespace agent {

namespace {

constexpr char kSubreaperOnly[] = "processes a turn leaves are found through the subreaper only";

// Why turns cannot run in cgroups of their own under this process's cgroup,
// or that cgroup's directory.
toolkit::Result<std::string> DelegatedCgroup() {
  auto base = toolkit::OwnCgroupDirectory();
  if (!base) return toolkit::Fail(base.error());
  if (auto why = toolkit::NotDelegated(*base)) return toolkit::Fail(*why);
  return *base;
}

}  // namespace

std::shared_ptr<Containment> Containment::Start(const ContainmentOptions& options) {
  const bool keep = options.keep;
  const toolkit::Clock::duration grace = options.grace;
  // A plain new, since the constructor is private and std::make_shared could not reach it; the
  // shared_ptr is what later lets BeginTurn call shared_from_this.
  std::shared_ptr<Containment> c(new Containment(keep, grace));
  std::string tail =
      keep ? "; keep-turn-processes: what a turn leaves keeps running"
           : toolkit::Format("; what a turn leaves is ended (SIGTERM, SIGKILL %d s later)",
                             std::chrono::ceil<std::chrono::seconds>(grace).count());
  toolkit::Status subreaper = toolkit::Reaper::Get().StartSweeping();
  // Without a subreaper no cgroup is tried either: subreaper_ stays false, so turns neither
  // snapshot nor end anything.
  if (!subreaper) {
    c->description_ = toolkit::Format(
        "turn containment: none (%v): processes a turn leaves are not found", subreaper.error());
    return c;
  }
  c->subreaper_ = true;
  auto base =
      options.cgroup_base ? toolkit::Result<std::string>(*options.cgroup_base) : DelegatedCgroup();
  std::string why;
  // A given base is used as it stands: no delegation check and no move of the agent.
  if (options.cgroup_base) {
    c->cgroup_base_ = *base;
  } else if (!base) {
    why = base.error().message();
  } else {
    // The agent leaves the delegated directory to its turns' cgroups: a
    // cgroup with processes of its own cannot hand controllers down.
    auto leaf = toolkit::Cgroup::Make(*base + "/agent", /*reuse=*/true);
    toolkit::Status moved = leaf ? leaf->MoveProcess(0) : toolkit::Fail(leaf.error());
    if (moved) {
      c->cgroup_base_ = *base;
    } else {
      why = toolkit::Format("cannot move the agent into a cgroup of its own: %v", moved.error());
    }
  }
  // cgroup_base_ is set only for a given base or after the move succeeded, so turns never get
  // cgroups under a directory that still holds the agent itself.
  if (c->cgroup_base_) {
    c->description_ = toolkit::Format("turn containment: each turn in a cgroup of its own under %q",
                                      *c->cgroup_base_) +
                      tail;
  } else {
    c->description_ = toolkit::Format("turn containment: %s (%s)", kSubreaperOnly, why) + tail;
  }
  return c;
}

std::pair<bool, std::string> Containment::Available() {
  auto base = DelegatedCgroup();
  if (!base) return {false, toolkit::Format("%v: %s", base.error(), kSubreaperOnly)};
  return {true, toolkit::Format("turns run in cgroups under %q", *base)};
}

std::unique_ptr<TurnProcesses> Containment::BeginTurn(const std::string& id,
                                                      toolkit::Logger& logger) {
  return std::make_unique<TurnProcesses>(shared_from_this(), id, logger);
}

void Containment::KeepCgroup(std::string path) {
  toolkit::MutexLock lock(&mu_);
  kept_cgroups_.push_back(std::move(path));
}

void Containment::RemoveEmptyKeptCgroups() {
  toolkit::MutexLock lock(&mu_);
  // rmdir succeeds only on an empty cgroup; those paths are dropped from the list, and the others
  // are tried again at a later turn's Finish.
  std::erase_if(kept_cgroups_, [](const std::string& path) { return ::rmdir(path.c_str()) == 0; });
}

}  // namespace agent
