// Health probes of targets and the gateway, and the target state they
// decide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/config_state.h"
#include "packet/frame.h"

// Starts the per-target threads of target n (its script, script6,
// ascript and alert threads; the network probes are no threads), once,
// when the target is first enabled. Only in the running daemon: a process
// that merely runs commands (tests, tools) starts none.
void health_start_probes(int n);

// Whether target n may carry traffic: a target number 1..2048 that is
// enabled and was found operational by its last evaluation. The one
// answer for selection, the packet path and the listings.
inline bool target_operational(int n)
{
    if (!valid_target(n))
        return false;
    const TARGET &t = cfg.targets[n];
    return t.enabled != 0 && t.operational != 0;
}

// Builds target n's status text into out (len bytes): "arp:up" or
// "arp:down" for a target with an IPv4 address, "nd6:up" or "nd6:down" for
// one with an IPv6 address (separated by a comma when both), then for each
// check that is on ",ping:up", ",agent:<value>", ",script:down" and so on,
// in the order ping, ping6, tcpopen, tcpopen6, agent, agent6, ascript,
// script, script6. Used by the state change messages, the listings and the
// $status$ placeholder of scripts.
void target_status_text(int n, char *out, size_t len);

// Whether a check with this last good answer and timeout passes now: it had
// an answer (lastok not 0) and that answer is younger than the timeout.
bool check_passes(uint32_t lastok, int32_t timeout, uint32_t now);

// A target check's verdict now. Up: it passes (check_passes). Not yet
// known: it has had no answer, good or bad, since it started, and its first
// timeout has not passed; it neither fails its target nor brings it up.
// Down otherwise.
enum CHECKVERDICT { CHECK_DOWN, CHECK_UP, CHECK_UNKNOWN };
CHECKVERDICT check_verdict(uint32_t lastok, uint32_t started, int32_t timeout, uint32_t now);

// Records a failed answer of a target check (a refused connection, an
// agent value of 0, a failed script): no good answer, and no longer
// waiting for the first one.
void check_answer_failed(uint32_t &lastok, uint32_t &started);

// Whether target n's address entries pass: the IPv4 entry ("arp") or the
// IPv6 entry ("nd6") exists, has answered, and (with parameter arptimeout)
// answered recently enough; a loc entry always passes.
bool target_arp_up(int n);
bool target_nd6_up(int n);

// Whether a gateway check passes now (lastok within its timeout); for
// `show gateway`.
bool gateway_check_up(const GWCHECK &c);

// The `hc` module (hc.cpp): answers to the probes, installed into the
// module table at start-up.
int mod_hc(int slot, int len, uint8_t *frame, FRAMEINFO *fi);
