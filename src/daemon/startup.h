// The daemon's start-up: the process set-up every invocation does first,
// and the sequence that turns this process into a running instance.
#pragma once

// Real uid := effective uid, random seed, system log, SIGUSR1, release
// variables, global locks and the uptime lock. Every invocation runs it
// before looking at its options.
void process_setup();

// Fills in the hooks the object model and the packet floor own with the
// subsystems above them (session ids, synchronisation announcements, the
// once-a-second callback, the I/O path's services). Start-up runs it
// before the tables are made; the tests' reset runs it once.
void install_hooks();

// `kvn -t`: checks the instance's configuration files (conf, when not
// null, in place of its configuration file) without becoming a daemon:
// no interface, socket, pipe, lock or pid file is opened, no thread
// started and nothing written to the system log, so a running instance
// of the same number is left alone. Prints every finding with its file
// and line and a closing line on standard output; returns 0 when there
// was none, 65 otherwise.
int offline_check(const char *conf);

// From the own hardware address to the I/O loop; never returns.
[[noreturn]] void daemon_start();
