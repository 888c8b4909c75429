/*
 * Turns how a reaped child ended into the short texts the agent reports. SignalName maps each
 * signal its switch knows to a lower-case name, and ExitStatus::Text chooses between the exit code
 * and that name.
 */
#include "toolkit/exit_status.h"

#include <signal.h>

namespace toolkit {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      // A number no case names, such as 40 or 0, is shown as the number itself: SignalName(40)
      // gives "signal 40".
      return "signal " + std::to_string(sig);
  }
}

std::string ExitStatus::Text() const {
  // Only exited decides which field counts. An exited child with code 2 gives "exit status 2";
  // otherwise code is ignored, and signal 9 gives "signal: killed".
  if (exited) return "exit status " + std::to_string(code);
  return "signal: " + SignalName(signal);
}

}  // namespace toolkit
