// The JSON writer (see json.h).
#include "command/json.h"

#include <cstring>

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when the
// byte at p does not begin one: overlong forms, surrogates and code points
// beyond U+10FFFF are refused as RFC 3629 refuses them.
static size_t
utf8_sequence(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;   // range of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused, and its continuation bytes then reach
    // the caller one by one as non-lead bytes. So "\xc3" at the very end becomes one U+FFFD.
    if (n < len || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return len;
}

void
jw_escape(FILE *out, const char *text, size_t len)
{
    const unsigned char *p = (const unsigned char *)text;
    fputc('"', out);
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        const char *esc = nullptr;
        switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
        }
        if (esc != nullptr) {
            fputs(esc, out);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            // DEL needs no escape but is as unreadable as the others.
            fprintf(out, "\\u%04x", c);
            i++;
        } else {
            // Every byte of 0x20 or more except DEL comes here: printable ASCII returns length 1,
            // and a multibyte sequence is copied whole when valid.
            size_t n = utf8_sequence(p + i, len - i);
            if (n == 0) {
                // Only the bad byte is skipped, so the bytes after it are tried afresh. "\xe2\x28"
                // gives U+FFFD then "(", because 0x28 is no continuation byte.
                fputs("\xef\xbf\xbd", out);
                i++;
            } else {
                fwrite(p + i, 1, n, out);
                i += n;
            }
        }
    }
    fputc('"', out);
}

void
jw_init(JSONW *jw, FILE *out)
{
    // Zeroing clears depth, every started flag and after_key, so the first value at depth 0 gets
    // no comma.
    memset(jw, 0, sizeof *jw);
    jw->out = out;
}

// Before a value: the comma when one came before at this level. A value
// after a key is the key's, which placed the comma already.
static void
value_start(JSONW *jw)
{
    // jw_key already ran value_start for this member, placing any comma and marking the level, so
    // the value adds nothing.
    if (jw->after_key) {
        jw->after_key = false;
        return;
    }
    // Levels deeper than JW_MAXDEPTH all share the last started slot, which is why their commas
    // can go wrong.
    int d = jw->depth < JW_MAXDEPTH ? jw->depth : JW_MAXDEPTH;
    if (jw->started[d])
        fputc(',', jw->out);
    jw->started[d] = true;
}

static void
open_level(JSONW *jw, char c)
{
    value_start(jw);
    fputc(c, jw->out);
    jw->depth++;
    // The new level starts with no value written, so its first element or key gets no comma.
    if (jw->depth <= JW_MAXDEPTH)
        jw->started[jw->depth] = false;
}

static void
close_level(JSONW *jw, char c)
{
    fputc(c, jw->out);
    // A close with nothing open leaves depth at zero instead of going negative.
    if (jw->depth > 0)
        jw->depth--;
    // Only the outermost close ends the line. {"a":1} is followed by a newline, and its inner
    // objects are not.
    if (jw->depth == 0)
        fputc('\n', jw->out);
}

void
jw_object(JSONW *jw)
{
    open_level(jw, '{');
}

void
jw_array(JSONW *jw)
{
    open_level(jw, '[');
}

void
jw_end_object(JSONW *jw)
{
    close_level(jw, '}');
}

void
jw_end_array(JSONW *jw)
{
    close_level(jw, ']');
}

void
jw_key(JSONW *jw, const char *key)
{
    value_start(jw);
    jw_escape(jw->out, key, strlen(key));
    fputc(':', jw->out);
    // The flag makes the next value_start place no comma and leave the level's started flag alone.
    jw->after_key = true;
}

void
jw_string(JSONW *jw, const char *text)
{
    value_start(jw);
    jw_escape(jw->out, text, strlen(text));
}

void
jw_string_n(JSONW *jw, const char *text, size_t len)
{
    value_start(jw);
    jw_escape(jw->out, text, len);
}

void
jw_int(JSONW *jw, long long value)
{
    value_start(jw);
    fprintf(jw->out, "%lld", value);
}

void
jw_uint(JSONW *jw, unsigned long long value)
{
    value_start(jw);
    fprintf(jw->out, "%llu", value);
}

void
jw_bool(JSONW *jw, bool value)
{
    value_start(jw);
    fputs(value ? "true" : "false", jw->out);
}

void
jw_null(JSONW *jw)
{
    value_start(jw);
    fputs("null", jw->out);
}

void
jw_member_string(JSONW *jw, const char *key, const char *text)
{
    jw_key(jw, key);
    jw_string(jw, text);
}

void
jw_member_int(JSONW *jw, const char *key, long long value)
{
    jw_key(jw, key);
    jw_int(jw, value);
}

void
jw_member_uint(JSONW *jw, const char *key, unsigned long long value)
{
    jw_key(jw, key);
    jw_uint(jw, value);
}

void
kv_string(FILE *out, JSONW *jw, const char *key, const char *text)
{
    // In the text form the key is left-aligned in ten columns. Key "state" with "up" prints "
    // state     up", and a key of ten or more characters runs straight into its value.
    if (jw != nullptr)
        jw_member_string(jw, key, text);
    else
        fprintf(out, "  %-10s%s\n", key, text);
}

void
kv_int(FILE *out, JSONW *jw, const char *key, long long value)
{
    if (jw != nullptr)
        jw_member_int(jw, key, value);
    else
        fprintf(out, "  %-10s%lld\n", key, value);
}
