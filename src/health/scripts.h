// External commands the daemon starts: the health-check scripts and
// agent scripts of the targets, the alert commands of targets, interfaces
// and the gateway, the VRRP state scripts, interface init commands, and
// server plugins (co-processes spoken to over two pipes). Child processes
// themselves (running, waiting, reaping) are in health/children.h.
#pragma once

#include <cstdio>
#include <sys/types.h>

#include "config/command_text.h"
#include "config/object_types.h"

// ---------------------------------------------------------------------------
// Placeholders

// Applies the target placeholders for target n to text, in this order:
// "$ipaddr$" (IPv4 address), "$ipaddr6$" (IPv6 address), "$port$" (port,
// decimal), "$target$" (n), "$status$" (status, the text the caller chose:
// the current status for scripts, the recorded one for alerts). Each is
// replaced once, where it fits.
void substitute_target(char *text, int n, const char *status);

// ---------------------------------------------------------------------------
// Target script, agent-script and alert threads

// Starts target n's four threads: script, script6, ascript and alert. They
// run for the life of the process, idle while the target is disabled or
// the check is off, and read the configuration again at every round.
// Starts nothing while external commands are off.
void scripts_start(int n);

// How those threads wait between rounds: health_state.scripts.wait.

// Threads started by scripts_start that have not ended.
int script_threads_running();

// Longest agent-script line read, in characters.
constexpr int ASCRIPT_LINEMAX = 254;

// ---------------------------------------------------------------------------
// Commands run once, each in a detached thread that runs it and waits

// Starts command (an interface or gateway alert, its placeholders already
// replaced) in a detached thread. Called by link detection and by the
// gateway evaluation.
void run_alert_command(const char *command);

// Starts interface n's init command (its `init` text) the same way,
// without waiting for it. Called by `enable interface`.
void run_init_command(int n);

// On a VRRP state change to state (VRRP_MASTER or VRRP_BACKUP): starts the
// master script (mscript) or the backup script (bscript) when it is set,
// and then, with parameter vrrpstateplugin 1, reports "MASTER" or "BACKUP"
// to the server plugins (plugin_report_vrrp_state, bounded per plugin by
// PLUGIN_TIMEOUT_MS). Other states do nothing.
void vrrp_state_scripts(int state);

// ---------------------------------------------------------------------------
// Co-processes and server plugins

// In a freshly forked child: puts back the signal state a command expects
// (the default action for every signal, nothing blocked) and executes
// "/bin/sh" "sh" "-c" text; ends the child with 127 when that fails. Only
// async-signal-safe calls, so it may follow fork() in a threaded process.
[[noreturn]] void exec_shell_command(const char *text);

// Starts text as a co-process: its standard input reads from *to, its
// standard output writes into *from. Both streams are non-blocking and
// close on exec (another command started later does not hold them open).
// Returns the child's pid, or -1 after logging "error creating input pipe",
// "error creating output pipe" or "error at fork" at error level. Also
// makes sure SIGPIPE is ignored process-wide, so that a write into the
// pipe of a co-process that has ended fails with EPIPE instead of ending
// the daemon.
pid_t start_plugin(const char *text, FILE **to, FILE **from);

// Whether external commands may start at all:
// health_state.scripts.external_commands.

// Starts server n's plugin (its `plugin` command) as a co-process and keeps
// its pid and the two streams in the server record. Returns 1 when the
// plugin runs, 0 when it could not be started (logged). Called by `enable
// server`.
int plugin_start(int n);
// Stops server n's plugin: closes both streams, kills the process with
// SIGKILL and clears the three fields. Waits for an exchange in progress.
// Called by `disable server`.
void plugin_stop(int n);

// How long an exchange waits for the plugin to take the request and to
// answer it, in milliseconds.
constexpr int PLUGIN_TIMEOUT_MS = 1000;

// Whether server n has a plugin process (without waiting for an exchange
// in progress), so a caller builds a request only when it can be sent.
bool plugin_running(int n);

// One exchange with server n's plugin: writes the line (len bytes, its
// newline included) into the plugin's standard input and reads one reply
// line (at most 1023 characters), converted as a decimal number into
// *reply. Exchanges with one plugin run one at a time; selection (packet
// threads) and the VRRP state report share them.
// Returns true with *reply set when the plugin answered. Returns false when
// no plugin runs with both streams open, and when the exchange failed: the
// pipe is closed (EPIPE), end of file or a read error, or no complete
// answer within PLUGIN_TIMEOUT_MS. A failed exchange kills the plugin with
// SIGKILL, clears its pid and streams and logs "plugin disabled (server
// %d)" at info level; the server then selects by its method.
bool plugin_exchange(int n, const char *line, int len, long long *reply);

// Reports a VRRP state word ("MASTER" or "BACKUP") to the plugin of every
// enabled server that has one running; a reply other than 0 logs
// "WARNING: response not 0 at vrrp state plugin for server %d" at info
// level. Called on a state change while parameter vrrpstateplugin is 1.
void plugin_report_vrrp_state(const char *state);
