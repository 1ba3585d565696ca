// Services of the floors above that the I/O path calls: the traffic dump
// writer and the benchmark's hold on the once-a-second callback (diag),
// and the alert-script starter (health). The I/O path owns the table and
// start-up fills it in; until then nothing is recorded, nothing held back
// and nothing started.
#pragma once

#include <cstdint>

struct INTERFACEHOOKS {
    // Records a frame into the interface's traffic dump (dump_record);
    // called with the interface lock held for writing and only while
    // dumping is active.
    void (*dump_record)(int slot, const uint8_t *frame, int len);
    // Whether a loopback benchmark run holds the callback back at this
    // uptime (benchmark_holds_callback).
    bool (*benchmark_holds_callback)(unsigned now);
    // Starts an interface alert command in its own detached thread
    // (run_alert_command).
    void (*run_alert_command)(const char *command);
};
extern INTERFACEHOOKS interface_hooks;

// Substitutes "$name$" in an interface alert text and starts it.
void interface_alert(int slot, const char *text);
