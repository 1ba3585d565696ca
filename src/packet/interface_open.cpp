// Opening and closing interface devices by access method: raw packet
// sockets bound to a device (promiscuous, with a receive ring when one can
// be had) and TAP devices, the descriptor number a slot keeps for the life
// of the process, the hardware address, and the lookups and accessors of
// interface records that the I/O threads use.

#include "packet/interface_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command/log.h"
#include "config/config_state.h"
#include "packet/frame.h"
#include "packet/interface_io_state.h"
#include "packet/ring.h"

namespace {

// Whether raw sockets get receive rings. The whole-system tests run once
// with KVN_NO_RING set to a value other than 0, which makes every raw
// interface read frame by frame as a TAP device is read, so both paths
// stay tested. Decided once (packet_state.io.rings); two threads deciding
// at once decide alike.
bool rings_wanted()
{
    int rings = packet_state.io.rings.load(std::memory_order_relaxed);
    if (rings == 0) {
        const char *v = getenv("KVN_NO_RING");
        rings = v == nullptr || v[0] == '\0' || strcmp(v, "0") == 0 ? 1 : -1;
        packet_state.io.rings.store(rings, std::memory_order_relaxed);
    }
    return rings > 0;
}

// The receive buffer a socket read frame by frame gets: bursts wait there
// instead of being dropped at the kernel's default of some 200 KB.
constexpr int READ_RCVBUF = 4 * 1024 * 1024;

int open_tap(INTERFACE &i)
{
    // Non-blocking: several readers wait for one descriptor, and the one
    // that finds the frame taken by another must not block in read().
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    memcpy(ifr.ifr_name, i.name, strnlen(i.name, IFNAMSIZ - 1));
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        log_message(3, "error creting TAP interface %s", i.name);
        close(fd);
        return -1;
    }
    return fd;
}

// Makes the slot's descriptor number refer to the inert socket.
void park_number(int slot)
{
    IFIO &io = packet_state.io.ifio[slot];
    int &inert = packet_state.io.inert_fd;
    if (inert <= 0)
        inert = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (inert > 0 && dup3(inert, io.number, O_CLOEXEC) >= 0)
        return;
    // Without an inert socket the number is released after all.
    close(io.number);
    io.number = 0;
}

} // namespace

int bind_reader(int fd, int index, bool ring)
{
    if (!ring) {
        int on = 1;
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
        int size = READ_RCVBUF;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index;
    sll.sll_halen = 6;
    if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0)
        return 1;
    struct packet_mreq mr = {};
    mr.mr_ifindex = index;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
        return 2;
    return 0;
}

int open_raw(INTERFACE &i, int *index_out, RINGGEOM *ring, const char **why)
{
    *ring = {};
    *why = "ring disabled";
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, i.name, strnlen(i.name, IFNAMSIZ - 1));
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        log_message(3, "%s: unknown interface: %s", i.name, strerror(errno));
        close(fd);
        return -1;
    }
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
        perror("SIOCSIFFLAGS");
        close(fd);
        return -1;
    }
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        close(fd);
        return -1;
    }
    int index = ifr.ifr_ifindex;
    if (rings_wanted()) {
        if (ioctl(fd, SIOCGIFMTU, &ifr) < 0 || !ring_geometry(ifr.ifr_mtu, ring)) {
            *why = "the device's MTU cannot be read";
            *ring = {};
        } else if (ring_attach(fd, *ring) < 0) {
            *why = strerror(errno);
            *ring = {};
        }
    }
    switch (bind_reader(fd, index, ring->frame_size != 0)) {
    case 0:
        break;
    case 1:
        log_message(3, "error binding %s", i.name);
        close(fd);
        return -1;
    default:
        log_message(3, "error %d - setsockopt for %s", errno, i.name);
        close(fd);
        return -1;
    }
    *index_out = index;
    return fd;
}

void publish_device(int slot, const RINGGEOM &g, const char *why)
{
    IFIO &io = packet_state.io.ifio[slot];
    io.ring_frame_size.store(g.frame_size, std::memory_order_relaxed);
    io.ring_frame_count.store(g.frame_count, std::memory_order_relaxed);
    io.ring_block_size.store(g.block_size, std::memory_order_relaxed);
    io.gen.fetch_add(1, std::memory_order_release);
    if (why == nullptr)
        return;
    int choice = g.frame_size != 0 ? 1 : 2;
    if (choice == io.ring_logged)
        return;
    io.ring_logged = choice;
    const char *name = cfg.interfaces[slot].name;
    if (choice == 1)
        log_message(6, "interface %d (%s): receive ring of %u frames of %u bytes, batched sends", slot, name,
                    g.frame_count, g.frame_size);
    else
        log_message(6, "interface %d (%s): frames read one at a time (%s), batched sends", slot, name, why);
}

RINGGEOM slot_geometry(int slot)
{
    const IFIO &io = packet_state.io.ifio[slot];
    return {io.ring_frame_size.load(std::memory_order_relaxed), io.ring_frame_count.load(std::memory_order_relaxed),
            io.ring_block_size.load(std::memory_order_relaxed)};
}

void read_hwaddr(INTERFACE &i)
{
    uint8_t mac[6] = {};
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        memcpy(ifr.ifr_name, i.name, strnlen(i.name, 15));
        if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        else
            log_message(4, "cannot read hardware address of %s", i.name);
        close(s);
    }
    // The packet path compares source MACs with it: stored only when the
    // device's address is new (a device created again has another one).
    if (!mac_equal(mac, i.hwaddr))
        memcpy(i.hwaddr, mac, 6);
}

int keep_number(int slot, int fd)
{
    IFIO &io = packet_state.io.ifio[slot];
    if (io.number <= 0) {
        io.number = fd;
        return fd;
    }
    if (dup3(fd, io.number, O_CLOEXEC) < 0) {
        // Cannot happen with two valid descriptors; the new number then
        // becomes the slot's.
        log_message(3, "cannot move descriptor of %s: %s", cfg.interfaces[slot].name, strerror(errno));
        io.number = fd;
        return fd;
    }
    close(fd);
    return io.number;
}

int32_t interface_enabled(int slot)
{
    return valid_interface(slot) ? load_acquire(cfg.interfaces[slot].enabled) : 0;
}

int32_t interface_fd(int slot)
{
    return slot >= 0 && slot < IFSLOTS ? load_acquire(cfg.interfaces[slot].fd) : 0;
}

void interface_set_enabled(INTERFACE &i, int32_t enabled)
{
    store_release(i.enabled, enabled);
}

INTERFACE *interface_by_name(const char *name)
{
    int s = interface_slot_by_name(name);
    return s < 0 ? nullptr : &cfg.interfaces[s];
}

// An empty name is no name: it must not find slot 0 or an unnamed slot.
int interface_slot_by_name(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return -1;
    for (int s = 0; s < IFSLOTS; s++)
        if (strcmp(cfg.interfaces[s].name, name) == 0)
            return s;
    return -1;
}

const char *interface_name(int slot)
{
    return slot >= 0 && slot < IFSLOTS ? cfg.interfaces[slot].name : "";
}

int interface_open(int n)
{
    if (!valid_interface(n))
        return -1;
    INTERFACE &i = cfg.interfaces[n];
    int fd;
    int index = 0;
    RINGGEOM ring = {};
    const char *why = nullptr;
    switch (i.access) {
    case ACCESS_RAW:
        fd = open_raw(i, &index, &ring, &why);
        break;
    case ACCESS_TAP:
        fd = open_tap(i);
        why = "TAP device";
        break;
    case ACCESS_VPN:
        // No device: the slot is configured but neither polled nor read.
        fd = i.fd;
        break;
    default:
        log_message(3, "unknown access method interface %s", i.name);
        i.fd = 0;
        return -1;
    }
    if (fd < 0) {
        log_message(3, "cannot create socket for %s", i.name);
        i.fd = 0;
        return -1;
    }
    if (i.access != ACCESS_VPN)
        fd = keep_number(n, fd);
    // Readers of the slot's earlier opening read these fields without a
    // lock; stores of what they hold already would only race with them.
    if (i.capture != nullptr)
        i.capture = nullptr;
    if (i.dumper != nullptr)
        i.dumper = nullptr;
    if (i.dumpdir[0] != '\0')
        i.dumpdir[0] = '\0';
    if (i.slot != n)
        i.slot = n;
    if (i.access != ACCESS_VPN)
        read_hwaddr(i);
    packet_state.io.ifio[n].ifindex.store(index, std::memory_order_relaxed);
    packet_state.io.ifio[n].warned_long.store(0, std::memory_order_relaxed);
    store_release(i.fd, fd);
    publish_device(n, ring, why);
    packet_state.io.rebuild = 1;
    if (fd > 0) {
        pthread_mutex_lock(&packet_state.io.reader_lock);
        if (packet_state.io.readers_on)
            start_readers_locked(n);
        pthread_mutex_unlock(&packet_state.io.reader_lock);
    }
    return 1;
}

void interface_close(int n)
{
    if (!valid_interface(n))
        return;
    INTERFACE &i = cfg.interfaces[n];
    int fd = i.fd;
    store_release(i.fd, 0);
    packet_state.io.ifio[n].ifindex.store(0, std::memory_order_relaxed);
    publish_device(n, {}, nullptr);
    if (fd > 0) {
        // What the kernel counted on the socket since its last read stays
        // in the slot's totals (nothing for a descriptor that is no
        // packet socket).
        pthread_mutex_lock(&packet_state.io.rx_list_lock);
        ring_stats_fold(n, fd);
        pthread_mutex_unlock(&packet_state.io.rx_list_lock);
        if (fd == packet_state.io.ifio[n].number)
            park_number(n);
        else
            close(fd);
    }
    packet_state.io.rebuild = 1;
}
