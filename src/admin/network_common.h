// The pieces the network, interface, gateway and vrrp command files share:
// the refusal of a change during a reload, the object number parser, the
// lines of the block writers and the label lines of the show items.
//
// Only those four files include it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "command/interpreter.h"
#include "command/json.h"
#include "config/addr.h"
#include "config/config_writer.h"

// A refused change during a reload: message, block closed, failure.
inline int
reload_refusal(const char *message)
{
    block_close();
    return cmd_error("%s", message);
}

// The object number in `word`, 1..max; 0 for anything else.
inline int
object_index(const char *word, int max)
{
    long v;
    if (!parse_number(word, false, &v) || v < 1 || v > max)
        return 0;
    return (int)v;
}

// A line inside a block: the empty first word, then the setting.
inline void
inner(FILE *out, const char *fmt)
{
    cw_word(out, fmt, "");
}

// A block line `word <address>` of an IPv4 (width 4) or IPv6 (width 16)
// address; nothing for the zero address.
inline void
write_ip_line(FILE *out, const char *fmt, const char *word, const uint8_t *a, int width)
{
    if (width == 4 ? ipv4_is_zero(a) : ipv6_is_zero(a))
        return;
    char text[64];
    inner(out, fmt);
    fprintf(out, "%s %s\n", word, width == 4 ? format_ipv4(text, sizeof text, a) : format_ipv6(text, sizeof text, a));
}

// A show item's line: the name in a column of ten, then the value (the
// text form of the JSON listings' key-value lines).
inline void
label(FILE *out, const char *name, const char *value)
{
    kv_string(out, nullptr, name, value);
}
