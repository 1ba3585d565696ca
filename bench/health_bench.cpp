// Benchmarks of the target state evaluation, which the once-a-second
// callback of the I/O thread runs every second: all 2048 targets enabled,
// each with an IPv6 address (its neighbour entry answered) and a ping6 and
// a tcpopen6 check, in the steady state where every check passes and no
// state changes, and with every check not yet known. Then the gateway
// evaluation, which runs beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "command/process.h"
#include "config/config_state.h"
#include "health/health.h"
#include "packet/arphash.h"
#include "packet/regular_callback.h"
#include "support/frames.h"
#include "support/nat_wire.h"
#include "support/support.h"

namespace {

std::string target_address(int n)
{
    char text[48];
    snprintf(text, sizeof text, "2001:db8::1:%x", n);
    return text;
}

// The wire's router with targets 1 to 2048, every one registered and
// enabled, its neighbour entry answered a second ago.
bool setup_once()
{
    static int done = 0;
    if (done != 0)
        return done > 0;
    done = -1;
    if (!nat_wire_init())
        return false;
    run_line("edit target 1,2");
    for (int n = 1; n <= MAXTARGET; n++) {
        std::string t = "target " + std::to_string(n) + " ";
        run_line(t + "ipaddr none");
        run_line(t + "ipaddr6 " + target_address(n));
        run_line(t + "ping6 1,3");
        run_line(t + "tcpopen6 80,1,3");
        run_line("commit target " + std::to_string(n));
        if (!cfg.targets[n].enabled) {
            fprintf(stderr, "target %d not enabled\n", n);
            return false;
        }
        AHENTRY *e = ah_find(arp_table, ip16_bytes(target_address(n).c_str()).data());
        if (e == nullptr) {
            fprintf(stderr, "target %d has no neighbour entry\n", n);
            return false;
        }
        e->last_answer = 1999;
    }
    done = 1;
    return true;
}

void every_check(uint32_t lastok, uint32_t started)
{
    for (int n = 1; n <= MAXTARGET; n++) {
        TARGET &t = cfg.targets[n];
        t.ping6.lastok = t.tcpopen6.lastok = lastok;
        t.ping6.started = t.tcpopen6.started = started;
    }
}

// The steady state: every check answered a second ago, every target
// operational, nothing to report.
void BM_EvaluateTargetsSteady(benchmark::State &state)
{
    if (!setup_once()) {
        state.SkipWithError("setup failed");
        return;
    }
    set_uptime(2000);
    every_check(1999, 0);
    evaluate_targets();
    for (auto _ : state)
        evaluate_targets();
    int up = 0;
    for (int n = 1; n <= MAXTARGET; n++)
        up += cfg.targets[n].operational;
    state.counters["operational"] = up;
    state.counters["targets/s"] = benchmark::Counter((double)MAXTARGET, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EvaluateTargetsSteady)->Unit(benchmark::kMicrosecond);

// Every check just started, none answered yet: each target keeps its state.
void BM_EvaluateTargetsNotYetKnown(benchmark::State &state)
{
    if (!setup_once()) {
        state.SkipWithError("setup failed");
        return;
    }
    set_uptime(2000);
    every_check(0, 1999);
    for (auto _ : state)
        evaluate_targets();
    state.counters["targets/s"] = benchmark::Counter((double)MAXTARGET, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EvaluateTargetsNotYetKnown)->Unit(benchmark::kMicrosecond);

void BM_EvaluateGateway(benchmark::State &state)
{
    if (!setup_once()) {
        state.SkipWithError("setup failed");
        return;
    }
    run_line("gateway ipaddr 192.0.2.1");
    run_line("gateway ping 1,3");
    run_line("gateway enable");
    set_uptime(2000);
    cfg.gateway.ping.lastok = 1999;
    evaluate_gateway();
    for (auto _ : state)
        evaluate_gateway();
}
BENCHMARK(BM_EvaluateGateway)->Unit(benchmark::kNanosecond);

} // namespace
