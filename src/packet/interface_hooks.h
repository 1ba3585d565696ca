// Services of other subsystems that the I/O path calls: the traffic dump
// writer and the alert-script starter. Their bodies live with their
// subsystems (stub bodies until those land).
#pragma once

#include <cstdint>

// Records a frame into the interface's traffic dump and rotates the dump
// file when it is due; called with the interface lock held for writing and
// only while dumping is active. Owned by the traffic dump (diag).
void dump_record(int slot, const uint8_t *frame, int len);

// Whether a loopback benchmark run holds the I/O loop's once-a-second
// callback back at this uptime. A run whose duration has passed ends here,
// even when no frame comes back any more to end it. Owned by the
// benchmark (diag).
bool benchmark_holds_callback(unsigned now);

// Starts an interface alert command (the interface's alert or upalert
// text, "$name$" replaced by the interface name) in its own detached
// thread. Owned by the script runner (health).
void run_alert_command(const char *command);

// Substitutes "$name$" in an interface alert text and starts it.
void interface_alert(int slot, const char *text);
