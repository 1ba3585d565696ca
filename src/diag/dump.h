// The traffic dump of an interface into pcap capture files that standard
// tools read: every frame the interface receives or sends, as it is read
// or written, into "<dir>/<interface>.<yyyymmddhhmmss>", a new file after
// every `dumprotation` MiB.
//
// The writer's buffer is flushed only at record boundaries, so a write that
// fails (a full disk) leaves the file cut after its last whole record: it
// stays readable, and dumping stops on that interface with a log line. The
// capture handle, the writer and the byte count are the interface's; they
// change only under its lock taken for writing, and recording takes it for
// writing too.
#pragma once

#include <cstdio>

#include <cstddef>
#include <cstdint>

// Ends the traffic dump of interface n: flushes and closes its writer and
// capture handle and clears both fields and the directory. Called by
// `disable interface`. Takes the interface lock.
void dump_close(int n);

// The file name of a dump of interface `ifname` in `dir` started at the
// local time `when`: "<dir>/<ifname>.<yyyymmddhhmmss>".
void dump_file_name(char *out, size_t cap, const char *dir, const char *ifname, long when);

// Records a frame into the interface's traffic dump and rotates the dump
// file when it is due; called with the interface lock held for writing and
// only while dumping is active (the I/O path, through its hooks).
void dump_record(int slot, const uint8_t *frame, int len);

// Its commands, show items and configuration lines, named by the command
// table, the show items and the configuration writer above it.
int cmd_dump(int argc, char **argv, FILE *out);
int cmd_no_dump(int argc, char **argv, FILE *out);
