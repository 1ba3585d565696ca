// Link detection: one thread per interface reads the device's carrier
// once a second, stores and logs a change and starts the interface's
// alert command; it also opens a raw interface again when its device was
// created anew or outgrew the ring. And the alert command itself.

#include "packet/interface_io.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "command/interpreter.h"
#include "command/log.h"
#include "config/command_text.h"
#include "config/config_state.h"
#include "config/parameters.h"
#include "packet/frame.h"
#include "packet/interface_hooks.h"
#include "packet/interface_io_state.h"
#include "packet/ring.h"

namespace {

// The prefix of the sysfs paths (see LINKSTATE).
const char *sysfs_root()
{
    const char *root = packet_state.link.sysfs_root;
    return root != nullptr ? root : "";
}

// A number in /sys/class/net/<name>/<file> (the device's index, its MTU),
// 0 when there is none.
int sysfs_number(const INTERFACE &i, const char *file)
{
    char path[600];
    snprintf(path, sizeof path, "%s/sys/class/net/%.*s/%s", sysfs_root(), (int)sizeof i.name, i.name, file);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    int value = 0;
    if (fscanf(f, "%d", &value) != 1)
        value = 0;
    fclose(f);
    return value;
}

// Opens an enabled raw interface again (see link_detection_step) when its
// device now has another index than the one its socket is bound to, or an
// MTU whose frames its ring's slots cannot hold whole.
void follow_device(int slot, int index, int mtu)
{
    IFIO &io = packet_state.io.ifio[slot];
    auto outgrown = [slot, mtu] {
        RINGGEOM g = slot_geometry(slot);
        int limit = ring_frame_limit(g);
        return g.frame_size != 0 && limit < FRAMEBUF - 1 && mtu + ETH_HDRLEN + VLAN_TAGLEN > limit;
    };
    bool moved = index > 0 && index != io.ifindex.load(std::memory_order_relaxed);
    if (!moved && !outgrown())
        return;
    CommandLockGuard guard;
    INTERFACE &i = cfg.interfaces[slot];
    moved = index > 0 && index != io.ifindex.load(std::memory_order_relaxed);
    if (!i.enabled || i.access != ACCESS_RAW || i.fd <= 0 || (!moved && !outgrown()))
        return;
    int bound = 0;
    RINGGEOM ring;
    const char *why;
    int fd = open_raw(i, &bound, &ring, &why);
    if (fd < 0)
        return;  // tried again at the next step
    store_release(i.fd, keep_number(slot, fd));
    io.ifindex.store(bound, std::memory_order_relaxed);
    io.warned_long.store(0, std::memory_order_relaxed);
    publish_device(slot, ring, why);
    read_hwaddr(i);
    packet_state.io.rebuild = 1;
    pthread_mutex_lock(&packet_state.io.reader_lock);
    if (packet_state.io.readers_on)
        lead_fanout_locked(slot);
    pthread_mutex_unlock(&packet_state.io.reader_lock);
    if (moved)
        log_message(6, "interface %d (%s) opened again on its new device (index %d)", slot, i.name, bound);
    else
        log_message(6, "interface %d (%s) opened again for its MTU of %d bytes", slot, i.name, mtu);
}

} // namespace

int interface_link_state(int slot)
{
    if (!valid_interface(slot))
        return 0;
    const INTERFACE &i = cfg.interfaces[slot];
    if (strlen(i.name) == 4 && strncmp(i.name, "kvn", 3) == 0)
        return interface_fd(slot) != 0 ? 1 : 0;
    char shown[96], path[600];
    snprintf(shown, sizeof shown, "/sys/class/net/%.*s/carrier", (int)sizeof i.name, i.name);
    snprintf(path, sizeof path, "%s%s", sysfs_root(), shown);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char line[16];
    bool up = fgets(line, sizeof line, f) != nullptr && strcmp(line, "1\n") == 0;
    fclose(f);
    return up ? 1 : 0;
}

namespace {

// One step of link detection for a thread started in `epoch`: false, with
// nothing read, once a state reset has come between (see LINKSTATE).
bool link_detection_round(int slot, uint32_t epoch)
{
    auto current = [epoch] { return packet_state.link.epoch.load(std::memory_order_acquire) == epoch; };
    if (!valid_interface(slot))
        return true;
    INTERFACE &i = cfg.interfaces[slot];
    // The record is read under the link lock: `purge interface` rewrites
    // it under that lock while this slot's thread keeps running. Following
    // the device takes the command lock, which a purge holds, so it runs
    // between the two holds.
    pthread_mutex_lock(&packet_state.link.lock);
    if (!current()) {
        pthread_mutex_unlock(&packet_state.link.lock);
        return false;
    }
    int state = interface_link_state(slot);
    bool raw = i.access == ACCESS_RAW && interface_enabled(slot);
    int index = raw ? sysfs_number(i, "ifindex") : 0;
    int mtu = raw ? sysfs_number(i, "mtu") : 0;
    pthread_mutex_unlock(&packet_state.link.lock);
    follow_device(slot, index, mtu);
    pthread_mutex_lock(&packet_state.link.lock);
    if (!current()) {
        pthread_mutex_unlock(&packet_state.link.lock);
        return false;
    }
    if (param_value(P_DEBUGSCOPE) == 1)
        log_message(7, "link detection for interface %ld: %d", (long)slot, state);
    if (state != load_acquire(i.link_state)) {
        store_release(i.link_state, state > 0 ? 1 : 0);
        if (state > 0) {
            log_message(6, "link detected on interface %ld (%s)", (long)slot, i.name);
            if (i.upalert[0] != '\0')
                interface_alert(slot, i.upalert);
        } else {
            log_message(6, "link lost on interface %ld (%s)", (long)slot, i.name);
            if (i.alert[0] != '\0')
                interface_alert(slot, i.alert);
        }
    }
    pthread_mutex_unlock(&packet_state.link.lock);
    return true;
}

} // namespace

void link_detection_step(int slot)
{
    link_detection_round(slot, packet_state.link.epoch.load(std::memory_order_acquire));
}

void interface_link_hold()
{
    pthread_mutex_lock(&packet_state.link.lock);
}

void interface_link_release()
{
    pthread_mutex_unlock(&packet_state.link.lock);
}

void *link_detection_thread(void *arg)
{
    int slot = (int)(intptr_t)arg;
    uint32_t epoch = packet_state.link.epoch.load(std::memory_order_acquire);
    if (param_value(P_DEBUGSCOPE) == 1)
        log_message(7, "script thread started for interface %ld", (long)slot);
    sleep(1);
    while (link_detection_round(slot, epoch))
        sleep(1);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Alerts

void interface_alert(int slot, const char *text)
{
    if (!valid_interface(slot))
        return;
    // Like every placeholder: the first occurrence, and only where the
    // result fits a command field.
    char cmd[CMDLEN];
    snprintf(cmd, sizeof cmd, "%s", text);
    substitute(cmd, "$name$", cfg.interfaces[slot].name);
    interface_hooks.run_alert_command(cmd);
}
