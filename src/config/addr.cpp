// Address text and comparison helpers.
#include "config/addr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "command/interpreter.h"

// Four numbers of the command language (parse_number, no sign) from 0 to
// 255, separated by dots, and nothing else.
bool parse_ipv4(const char *text, uint8_t out[4])
{
    // Parsing goes into a local copy, so out stays untouched when the text is rejected.
    uint8_t a[4];
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        size_t len = strcspn(p, ".");
        long v;
        if (!parse_number_n(p, len, false, &v) || v > 255)
            return false;
        a[i] = (uint8_t)v;
        p += len;
        // Three dots are needed: "1.2.3" fails here when the third field ends at the string's end.
        if (i < 3 && *p++ != '.')
            return false;
    }
    // Trailing text is rejected: for "1.2.3.4.5", p points at ".5".
    if (*p != '\0')
        return false;
    memcpy(out, a, 4);
    return true;
}

bool parse_ipv6(const char *text, uint8_t out[16])
{
    // inet_pton returns 1 only for a valid address; 0 and -1 both count as failure.
    return inet_pton(AF_INET6, text, out) == 1;
}

bool parse_mac(const char *text, uint8_t out[6])
{
    unsigned m[6];
    char tail;
    // The trailing %c makes a seventh conversion out of any extra character, so the count is then
    // 7 and the text is rejected. %x takes any number of digits, so the range check below is
    // needed.
    if (sscanf(text, "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) {
        if (m[i] > 255)
            return false;
        out[i] = (uint8_t)m[i];
    }
    return true;
}

char *format_ipv4(char *out, size_t n, const uint8_t addr[4])
{
    snprintf(out, n, "%d.%d.%d.%d", addr[0], addr[1], addr[2], addr[3]);
    return out;
}

char *format_ipv6(char *out, size_t n, const uint8_t addr[16])
{
    // When the text does not fit, the buffer gets an empty string.
    if (inet_ntop(AF_INET6, addr, out, (socklen_t)n) == nullptr && n > 0)
        out[0] = '\0';
    return out;
}

char *format_mac(char *out, size_t n, const uint8_t mac[6])
{
    snprintf(out, n, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return out;
}

char *format_ip16(char *out, size_t n, const uint8_t addr[16])
{
    // An address for which is_ipv4_mapped holds prints its last four bytes in dotted form.
    return is_ipv4_mapped(addr) ? format_ipv4(out, n, addr + 12) : format_ipv6(out, n, addr);
}

int bitwise_memcmp(const uint8_t *a, const uint8_t *b, int bits)
{
    // Returns 1 when the first bits bits match, otherwise 0. For 20 bits, two whole bytes are
    // compared, then the third under mask 0xf0; 0 bits always match.
    int bytes = bits / 8;
    if (memcmp(a, b, bytes) != 0)
        return 0;
    int rest = bits % 8;
    if (rest == 0)
        return 1;
    uint8_t mask = (uint8_t)(0xff << (8 - rest));
    return (a[bytes] & mask) == (b[bytes] & mask) ? 1 : 0;
}

void own_mac_of(uint8_t mac[6], const uint8_t ip4[4])
{
    mac[0] = 0x06;
    mac[1] = 0x00;
    memcpy(mac + 2, ip4, 4);
}
