/*
 * Replaces the first occurrence of a placeholder in a CMDLEN command field in place, refusing
 * empty placeholders and results that would not fit.
 */
#include "config/command_text.h"

#include <cstring>

#include "config/object_types.h"

bool substitute(char *text, const char *placeholder, const char *value)
{
    size_t pl = strlen(placeholder);
    char *at = pl != 0 ? strstr(text, placeholder) : nullptr;
    if (at == nullptr)
        return false;
    size_t tl = strlen(text);
    size_t vl = strlen(value);
    if (tl - pl + vl > (size_t)CMDLEN - 1)
        return false;
    // Moves the text after the placeholder, terminator included, to just past where value will
    // end; a 3-byte placeholder replaced by 5 bytes shifts it two right.
    memmove(at + vl, at + pl, tl - (size_t)(at - text) - pl + 1);
    memcpy(at, value, vl);
    return true;
}
