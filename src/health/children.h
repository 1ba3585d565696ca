// Child processes of the daemon: commands run and waited for by the thread
// that started them, and the reaper that collects the children nobody
// waits for.
//
// Two kinds of children share one process. A command (a health script, an
// alert, a VRRP script) is waited for by its own pid by the thread that
// runs it, which needs its exit status. A plugin is never waited for: it
// ends when the daemon kills it or by itself, and something must collect
// it so that it does not stay a zombie. The SIGCHLD handler is that
// something, but it must not call waitpid(-1): it would take the exit
// status a script thread is about to read. So it collects only the pids
// handed to it with child_release, from a fixed table, each with
// waitpid(pid, WNOHANG).
#pragma once

#include <sys/types.h>

// Bound of the commands that are run once (alerts, interface init
// commands, VRRP scripts), in seconds. Generous: an alert that mails or
// pages may wait for a slow server, but one that hangs must not keep its
// thread and its process for ever.
constexpr int COMMAND_TIMEOUT_S = 300;

// Runs text through "/bin/sh" "-c" in a process group of its own and waits
// for it by its pid. timeout_s bounds the run in seconds (0: no bound);
// when it passes, the whole process group (the shell and whatever it
// started in the foreground or background) gets SIGKILL, the shell is
// reaped, and the run counts as failed.
// Returns the wait status of a command that exited or was killed by a
// signal (stops and continues are waited through); 1 for an absent
// (null or empty) command; -1 when it could not be started, when it ran
// past its bound, or when the wait failed. A failed wait logs "waitpid
// returned %d errno %d pid %d" at error level while debugscope is 1.
// Starts nothing and returns -1 while external commands are off.
int run_command(const char *text, int timeout_s);

// How run_command_line ended.
enum CMDLINE_RESULT {
    CMDLINE_NOSTART = -1,   // the command could not be started (*err: errno)
    CMDLINE_NOLINE = 0,     // it printed no line before ending or its bound (*err: errno, 0 at end of file)
    CMDLINE_LINE = 1,       // line holds the first line it printed
};

// Runs text like run_command with its standard output read by the caller:
// the first line it prints, at most size - 1 characters, goes into line
// without its newline. The read side is closed after that line (a command
// that goes on writing gets SIGPIPE) and the command is waited for; the
// bound covers the read and the wait. Its exit status is not looked at.
CMDLINE_RESULT run_command_line(const char *text, int timeout_s, char *line, int size, int *err);

// Installs the daemon's SIGCHLD handler, which reaps the released children
// (and nothing else). The daemon installs it once at start, before the
// configuration starts any plugin; tests install it the same way.
void children_install_reaper();

// Hands a child that nobody will wait for to the reaper: it is collected
// as soon as it has ended (at once if it has already). Without the reaper
// installed (a process that is not the daemon), it does nothing: that
// process collects its children itself. No allocation; callable from the
// packet path.
void child_release(pid_t pid);
