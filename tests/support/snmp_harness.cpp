// The SNMP bridge fuzz harness (see snmp_harness.h).
#include "support/snmp_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "snmp/snmp.h"
#include "support/support.h"

namespace {

// Instances 0 and 3 count as running for the client's requests.
int running(int instance)
{
    return instance == 0 || instance == 3;
}

bool field_ok(int v)
{
    return v >= 0 && v <= 9999;
}

bool client(const uint8_t *data, size_t size)
{
    // The OID text ends at the first NUL or at the end of the data.
    std::string text((const char *)data, strnlen((const char *)data, size));
    SNMPOID oid;
    snmp_parse_oid(text.c_str(), &oid);
    // Each OID is tried as a plain request and as a next request. A request the client does not
    // accept is skipped.
    for (bool next : {false, true}) {
        int instance = -1;
        SNMPREQ req;
        if (!snmp_client_request(&oid, next, running, &instance, &req))
            continue;
        // x, y and z must lie in 0..9999, and inst is 0 or the chosen instance plus one; instance
        // 3, for example, gives 4.
        if (instance < 0 || instance > 128 || !field_ok(req.x) || !field_ok(req.y) || !field_ok(req.z) ||
            req.inst < 0 || req.inst > 129 || (req.inst != 0 && req.inst != instance + 1))
            return false;
        char out[32];
        snmp_request_text(&req, out, sizeof out);
        // The request text must come out exactly 20 characters long.
        if (strlen(out) != 20)
            return false;
        // The daemon reads back what the client wrote.
        char answer[SNMP_READ_SIZE + 64];
        snmp_answer(out, (int)strlen(out), answer, (int)sizeof answer);
    }
    return true;
}

bool daemon_side(const uint8_t *data, size_t size)
{
    char answer[SNMP_READ_SIZE + 64];
    // At most SNMP_READ_SIZE bytes of input reach snmp_answer.
    int n = snmp_answer((const char *)data, (int)(size > SNMP_READ_SIZE ? SNMP_READ_SIZE : size), answer,
                        (int)sizeof answer);
    std::string a(answer, (size_t)n);
    if (a == "\n")
        return true;
    size_t lines = 0;
    for (char c : a)
        lines += c == '\n';
    // rfind at position 0 tests for a prefix. An answer other than a lone "\n" must be three
    // newline-ended lines that start with the fixed OID prefix.
    return lines == 3 && a.back() == '\n' && a.rfind(".1.3.6.1.4.1.32473.", 0) == 0;
}

int none_running(int)
{
    return 0;
}

// The persistent protocol on the input, no instance running (so nothing
// goes to a pipe): every answer is PONG, NONE or not-writable, a line
// each, and there is no more of them than lines in.
bool persist(const uint8_t *data, size_t size)
{
    if (size == 0)
        return true;   // fmemopen takes no empty buffer
    FILE *in = fmemopen((void *)data, size, "r");
    if (in == nullptr)
        return false;
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    int rc = snmp_client_persist(in, out, none_running);
    fclose(in);
    fclose(out);
    std::string answers(text, len);
    free(text);
    size_t lines_in = 0;
    // Input lines are counted by newline. A last line without one is allowed for by the + 1 below.
    for (size_t i = 0; i < size; i++)
        lines_in += data[i] == '\n';
    size_t answers_out = 0;
    for (size_t p = 0; p < answers.size();) {
        size_t e = answers.find('\n', p);
        // An answer that does not end in a newline fails the run.
        if (e == std::string::npos)
            return false;
        std::string line = answers.substr(p, e - p);
        if (line != "PONG" && line != "NONE" && line != "not-writable")
            return false;
        answers_out++;
        p = e + 1;
    }
    // persist must return 0 and give at most one answer per input line.
    return rc == 0 && answers_out <= lines_in + 1;
}

} // namespace

bool snmp_harness_run(const uint8_t *data, size_t size)
{
    static bool once = false;
    if (!once) {
        once = true;
        kvn_test_reset();
    }
    // 'o' selects the client and 'p' the persistent protocol, both without the selector byte. Any
    // other input goes to the daemon side whole, first byte included.
    if (size > 0 && data[0] == 'o')
        return client(data + 1, size - 1);
    if (size > 0 && data[0] == 'p')
        return persist(data + 1, size - 1);
    return daemon_side(data, size);
}
