// The load agent's logic: the command line, the value a request
// is answered with, and the datagrams. See agent.h; the sockets, detaching
// and the request mode's process are in kvnagent.cpp.
#include "agent.h"

#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

const char agent_usage_text[] =
    "\n"
    "  kvnagent (Korvane load agent) revision 1.0\n"
    "  usage:\n"
    "    server            kvnagent <options>    port\n"
    "    request (test)    kvnagent <options> -r address port\n"
    "  options:\n"
    "    -0                return 1 minute load avg    (server,default)\n"
    "    -1                return 5 minute load avg    (server)\n"
    "    -2                return 15 minute load avg   (server)\n"
    "    -6                use IPv6 instead of IPv4\n"
    "    -f                stay in foreground          (server)\n"
    "    -c <command>      specify command             (server)\n"
    "    -d                enable debug and foreground (both)\n"
    "    -t <targetid>     specify targetid            (request)\n"
    "\n";

// The debug line for each choice of -0/-1/-2.
const char *const agent_load_debug[3] = {
    "1-minute system-load: %f\n",
    "5-minute system-load: %f\n",
    "15-minute system-load: %f\n",
};

// A -t value: decimal digits only (no sign, no blanks), at most 65535.
// False otherwise.
bool
parse_target_id(const char *text, uint16_t *id)
{
    uint32_t v = 0;
    size_t n = 0;
    for (; text[n] != '\0'; n++) {
        if (text[n] < '0' || text[n] > '9')
            return false;
        v = v * 10 + (uint32_t)(text[n] - '0');
        if (v > 65535)
            return false;
    }
    if (n == 0)
        return false;
    *id = (uint16_t)v;
    return true;
}

}  // namespace

int
agent_parse_options(int argc, char *argv[], AGENTSETTINGS *s)
{
    *s = AGENTSETTINGS{};
    s->target_id = AGENT_DEFAULT_TARGET_ID;
    // The usage text is the only complaint; getopt's own would come first.
    opterr = 0;
#ifdef __GLIBC__
    optind = 0;  // a full restart, for a second parse in the same process
#else
    optind = 1;
#endif
    int c;
    while ((c = getopt(argc, argv, "0126fdc:rt:")) != -1) {
        switch (c) {
        case '0':
        case '1':
        case '2':
            s->load_index = c - '0';  // a later one overrides an earlier one
            break;
        case '6':
            s->ipv6 = 1;
            break;
        case 'f':
            s->foreground = 1;
            break;
        case 'd':
            s->debug = 1;
            s->foreground = 1;
            break;
        case 'c':
            s->command = optarg;
            break;
        case 'r':
            s->request_mode = 1;
            break;
        case 't':
            if (!parse_target_id(optarg, &s->target_id))
                return AGENT_EX_USAGE;
            break;
        default:  // an unknown option or a missing option argument
            return AGENT_EX_USAGE;
        }
    }
    int rest = argc - optind;
    if (s->request_mode) {
        if (rest != 2)
            return AGENT_EX_USAGE;
        s->address = argv[optind];
        s->port = argv[optind + 1];
    } else {
        if (rest != 1)
            return AGENT_EX_USAGE;
        s->port = argv[optind];
    }
    return 0;
}

void
agent_usage(FILE *f)
{
    fputs(agent_usage_text, f);
}

uint32_t
agent_load_value(AGENTLOADREADER reader, int index, FILE *debug)
{
    double loads[3] = {0, 0, 0};
    if (reader(loads, 3) != 3)
        loads[0] = loads[1] = loads[2] = 0;
    if (index < 0 || index > 2)
        index = 0;
    double load = loads[index];
    if (debug != nullptr)
        fprintf(debug, agent_load_debug[index], load);
    if (!(load > 0))  // negative, and not a number
        return 1;
    if (load >= 42949672.95)  // would not fit 32 bits
        return UINT32_MAX;
    // Rounded to millionths first: 0.29 is held as 0.28999..., and 0.29
    // times 100 as 28.99999..., which truncation alone makes 28. Averages
    // with up to six decimals therefore come out exact; no libm needed.
    uint64_t millionths = (uint64_t)(load * 1e6 + 0.5);
    uint32_t value = (uint32_t)(millionths / 10000);
    return value == 0 ? 1 : value;  // a live agent never reports failure by its load
}

uint32_t
agent_leading_number(const char *line)
{
    while (*line == ' ' || *line == '\t' || *line == '\n' || *line == '\r' || *line == '\v' ||
           *line == '\f')
        line++;
    if (*line == '+')
        line++;
    uint64_t v = 0;
    for (; *line >= '0' && *line <= '9'; line++) {
        v = v * 10 + (uint64_t)(*line - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t)v;
}

uint32_t
agent_command_value(const char *command, FILE *debug, AGENTCOMMANDFAILURE *failure)
{
    *failure = AGENT_COMMAND_OK;
    if (debug != nullptr)
        fprintf(debug, "executing script or command [%s]\n", command);
    FILE *p = popen(command, "r");
    if (p == nullptr) {
        *failure = AGENT_COMMAND_NOT_STARTED;
        return 0;
    }
    char line[AGENT_LINE_MAX + 1];
    char *got = fgets(line, sizeof line, p);
    pclose(p);  // waits for the shell: no child is left behind
    if (got == nullptr) {
        *failure = AGENT_COMMAND_NO_OUTPUT;
        return 0;
    }
    return agent_leading_number(line);
}

const char *
agent_command_failure_text(AGENTCOMMANDFAILURE failure)
{
    switch (failure) {
    case AGENT_COMMAND_NOT_STARTED:
        return "error popen()";
    case AGENT_COMMAND_NO_OUTPUT:
        return "error fgets()";
    default:
        return "";
    }
}

uint32_t
agent_value(const AGENTSETTINGS *s, AGENTLOADREADER reader, FILE *debug)
{
    if (s->command == nullptr)
        return agent_load_value(reader, s->load_index, debug);
    AGENTCOMMANDFAILURE failure;
    uint32_t value = agent_command_value(s->command, debug, &failure);
    if (failure != AGENT_COMMAND_OK) {
        // One failed run answers 0 (the balancer marks the check failed)
        // and the agent goes on serving: the next run may well succeed.
        const char *text = agent_command_failure_text(failure);
        syslog(LOG_WARNING, "%s", text);
        if (debug != nullptr)
            fprintf(debug, "%s\n", text);
    }
    return value;
}

void
agent_build_reply(const unsigned char *request, uint32_t value, unsigned char reply[AGENT_REPLY_LEN])
{
    reply[0] = request[0];
    reply[1] = request[1];
    reply[2] = (unsigned char)(value >> 24);
    reply[3] = (unsigned char)(value >> 16);
    reply[4] = (unsigned char)(value >> 8);
    reply[5] = (unsigned char)value;
}

void
agent_build_request(uint16_t target_id, unsigned char request[AGENT_REQUEST_LEN])
{
    request[0] = (unsigned char)(target_id >> 8);
    request[1] = (unsigned char)target_id;
}

bool
agent_parse_reply(const unsigned char *reply, long len, uint16_t *target_id, uint32_t *value)
{
    if (len != (long)AGENT_REPLY_LEN)
        return false;
    *target_id = (uint16_t)(reply[0] << 8 | reply[1]);
    *value = (uint32_t)reply[2] << 24 | (uint32_t)reply[3] << 16 | (uint32_t)reply[4] << 8 | reply[5];
    return true;
}
