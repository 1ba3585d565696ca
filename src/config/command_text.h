// The command texts the records hold (scripts, alerts, init, plugin:
// CMDLEN bytes each) and their placeholders. The health scripts and the
// interface alerts fill in their own placeholders with it.
#pragma once

// Replaces the first occurrence of placeholder in text (a command field of
// CMDLEN bytes) by value, in place. Returns false and leaves text as it is
// when the placeholder does not occur or the result would be longer than
// CMDLEN - 1 characters.
bool substitute(char *text, const char *placeholder, const char *value);
