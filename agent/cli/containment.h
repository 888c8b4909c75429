// Containment: how the agent keeps hold of every process a turn starts, so
// that what a CLI leaves running (a dev server, a watcher, a daemon started
// with setsid or a double fork) ends with its turn.
//
// At start-up the agent becomes a child subreaper, so that a process its CLI
// detaches is re-parented to the agent rather than to init, and reaps every
// such process as it exits (toolkit::Reaper). When the agent's own cgroup v2
// directory is delegated to it (systemd's Delegate=yes), it also moves itself
// into a leaf child "agent" there and starts each turn's CLI in a cgroup of
// its own beside it ("turn-ID"): exact containment. Otherwise what a turn
// left is found through the subreaper: the adopted processes and all below
// them.
//
// Ownership: main makes one and shares it with the Runner, whose turns each
// take a TurnProcesses from it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/context.h"
#include "toolkit/logger.h"
#include "toolkit/mutex.h"
#include "toolkit/thread_annotations.h"

namespace agent {

class TurnProcesses;

// The product's pause between SIGTERM and SIGKILL for what a turn left;
// tests shorten it.
inline constexpr std::chrono::seconds kLeftoverGrace{5};

struct ContainmentOptions {
  // Leave what turns leave running (keep-turn-processes).
  bool keep = false;
  toolkit::Clock::duration grace = kLeftoverGrace;
  // Tests: run turns in cgroups under this directory, as given, instead of
  // finding the agent's own cgroup and moving the agent into a leaf of it.
  std::optional<std::string> cgroup_base = std::nullopt;
};

class Containment : public std::enable_shared_from_this<Containment> {
 public:
  // Sets the agent up as the system allows (see above); never fails: what
  // could be set up is in force, and description() says which and why.
  static std::shared_ptr<Containment> Start(const ContainmentOptions& options);

  // The start-up line: "turn containment: ...".
  const std::string& description() const { return description_; }
  // The delegated cgroup turns run under; nothing in subreaper mode.
  const std::optional<std::string>& cgroup_base() const { return cgroup_base_; }

  // What the turn named id starts, from before its CLI starts to the end.
  std::unique_ptr<TurnProcesses> BeginTurn(const std::string& id, toolkit::Logger& logger);

  // For -check: true and "turns run in cgroups under PATH", or false and
  // why what a turn leaves is found through the subreaper only. Changes
  // nothing.
  static std::pair<bool, std::string> Available();

 private:
  friend class TurnProcesses;
  Containment(bool keep, toolkit::Clock::duration grace) : keep_(keep), grace_(grace) {}
  // A turn's cgroup that its kept processes still hold: removed once empty.
  void KeepCgroup(std::string path) EXCLUDES(mu_);
  void RemoveEmptyKeptCgroups() EXCLUDES(mu_);

  const bool keep_;
  const toolkit::Clock::duration grace_;
  bool subreaper_ = false;  // set once by Start
  std::optional<std::string> cgroup_base_;
  std::string description_;

  toolkit::Mutex mu_;
  std::vector<std::string> kept_cgroups_ GUARDED_BY(mu_);
};

}  // namespace agent
