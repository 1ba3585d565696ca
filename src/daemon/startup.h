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

// From the own hardware address to the I/O loop; never returns.
[[noreturn]] void daemon_start();
