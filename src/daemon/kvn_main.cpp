// Program entry: the command line of `kvn`. The options are taken in order
// and the ones that answer at once (-r, -I, -g, -n, -s, -p, --help,
// --version) need no root, nor does the offline check (-t, after all
// options, with -c and -i); then the word decides whether this process
// becomes a daemon instance, acts on one from outside, or becomes a
// control client of one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "command/control.h"
#include "command/interpreter.h"
#include "command/log.h"
#include "command/release.h"
#include "daemon/instance.h"
#include "daemon/startup.h"
#include "snmp/snmp.h"

// The banner and the usage text: on standard error with 64 after a usage
// error, on standard output with 0 for --help.
[[noreturn]] static void usage_exit(FILE *out, int code)
{
    print_banner(out);
    fprintf(out,
            "  usage: kvn [-df] [-i <n>] start|stop|restart|status|purge [instance]\n"
            "         kvn [-e] [-i <n>] control|ctl|auxctl|cmdctl|imsctl|reload [instance]\n"
            "         kvn -t [-c <file>] [-i <n>]\n"
            "         kvn -r | -I | -g <oid> | -n <oid> | -s <oid> <type> <value> | -p\n"
            "         kvn --help | --version\n"
            "\n"
            "    start, stop, restart   run, end or restart the instance (0..128, default 0)\n"
            "    status                 whether it runs; exits 3 when it does not\n"
            "    purge                  delete the configuration file of a stopped instance\n"
            "    control, ctl           session on the main pipe pair; without a terminal\n"
            "                           every input line is a command, no prompt is shown\n"
            "                           and the exit code is 65 when any command failed\n"
            "    auxctl, cmdctl, imsctl the same on the auxiliary, command and fourth pair\n"
            "    reload                 check the configuration files, then apply them;\n"
            "                           exits 65 when they are refused\n"
            "    -t                     check the instance's files (or -c <file>) offline;\n"
            "                           exits 65 when they have errors\n"
            "\n");
    fflush(out);
    exit(code);
}

[[noreturn]] static void usage()
{
    usage_exit(stderr, EXIT_USAGE);
}

// Takes an instance number; anything but a decimal number from 0 to 128 is
// refused with exit 64.
static int parse_instance(const char *text)
{
    long n;
    if (!parse_number(text, false, &n) || n < 0 || n > KVN_MAXINSTANCE) {
        fprintf(stderr, "Korvane: invalid instance number\n");
        exit(EXIT_USAGE);
    }
    return (int)n;
}

// Prints whether the instance runs; true when it does.
static bool print_status()
{
    int running = instance_running();
    if (dmn.instance != 0) {
        if (running)
            printf("Korvane: instance %d running with PID %d\n", dmn.instance, (int)dmn.running_pid);
        else
            printf("Korvane: instance %d not running\n", dmn.instance);
    } else {
        if (running)
            printf("Korvane: running with PID %d\n", (int)dmn.running_pid);
        else
            printf("Korvane: not running\n");
    }
    fflush(stdout);
    return running;
}

// Whether an instance runs, as the SNMP pass-through asks it.
static int instance_runs(int instance)
{
    return instance_running_n(instance, 0);
}

// A client word and the pipe pair it connects to.
struct CLIENTWORD {
    const char *word;     // exact word on the command line
    const char *in;       // input pipe pattern
    const char *out;      // output pipe pattern
    const char *preset;   // single line sent instead of standard input
};

static const CLIENTWORD client_words[] = {
    {"control", PIPE_MAIN_IN, PIPE_MAIN_OUT, nullptr},
    {"ctl", PIPE_MAIN_IN, PIPE_MAIN_OUT, nullptr},
    {"auxctl", PIPE_AUX_IN, PIPE_AUX_OUT, nullptr},
    {"cmdctl", PIPE_CMD_IN, PIPE_CMD_OUT, nullptr},
    {"imsctl", PIPE_IMS_IN, PIPE_IMS_OUT, nullptr},
    {"reload", PIPE_CMD_IN, PIPE_CMD_OUT, "! reload\n"},
};

int kvn_main(int argc, char **argv)
{
    process_setup();

    // '+': stop at the first word, so options are only those before it and
    // are handled strictly in order.
    // --help and --version are the two long options; like -r they answer
    // at once, on standard output, without root.
    enum { OPT_HELP = 1000, OPT_VERSION };
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    bool check = false;
    const char *conf = nullptr;
    while ((c = getopt_long(argc, argv, "+defi:rIg:n:s:ptc:", long_options, nullptr)) != -1) {
        switch (c) {
        case OPT_HELP:
            usage_exit(stdout, 0);
        case OPT_VERSION:
            printf("Korvane %d.%03d (created %s)\n", dmn.release_major, dmn.release_minor, dmn.created);
            exit(0);
        case 'd':
            dmn.debug = 1;
            dmn.foreground = 1;
            break;
        case 'e':
            dmn.exclusive = 1;
            break;
        case 'f':
            dmn.foreground = 1;
            break;
        case 'i':
            dmn.instance = parse_instance(optarg);
            break;
        case 'r':
            printf("%d.%03d\n", dmn.release_major, dmn.release_minor);
            exit(0);
        case 'I':
            list_instances();
        case 'g':
        case 'n':
            // The oid must be the last argument.
            if (optind != argc)
                usage();
            exit(snmp_client_get(optarg, c == 'n', instance_runs));
        case 'p':
            // The persistent pass-through program: nothing may follow.
            if (optind != argc)
                usage();
            exit(snmp_client_persist(stdin, stdout, instance_runs));
        case 's':
            // The oid, then exactly the type and the value.
            if (optind + 2 != argc)
                usage();
            printf("not-writable\n");
            exit(0);
        case 't':
            check = true;
            break;
        case 'c':
            conf = optarg;
            break;
        default:
            usage();
        }
    }

    // The offline check takes no word; -c names the file it checks in
    // place of the instance's configuration file and means nothing without it.
    if (check) {
        if (optind != argc)
            usage();
        exit(offline_check(conf));
    }
    if (conf != nullptr)
        usage();

    if (geteuid() != 0) {
        fprintf(stderr, "Korvane: root permissions required, exiting.\n");
        log_message(6, "root permissions required, exiting");
        daemon_exit(EXIT_NOPERM);
    }

    int words = argc - optind;
    if (words < 1 || words > 2)
        usage();
    const char *word = argv[optind];
    if (words == 2)
        dmn.instance = parse_instance(argv[optind + 1]);

    if (strcmp(word, "start") == 0) {
        log_message(6, "kvn start of instance %d", dmn.instance);
        daemon_start();
    }
    if (strcmp(word, "stop") == 0) {
        log_message(6, "kvn stop of instance %d", dmn.instance);
        stop_instance();
        exit(0);
    }
    if (strcmp(word, "restart") == 0) {
        log_message(6, "kvn restart of instance %d", dmn.instance);
        if (instance_running()) {
            stop_instance();
        } else {
            printf("Korvane: not yet running\n");
            fflush(stdout);
        }
        daemon_start();
    }
    if (strcmp(word, "status") == 0)
        exit(print_status() ? 0 : EXIT_NOT_RUNNING);
    if (strcmp(word, "purge") == 0)
        purge_instance();
    for (const CLIENTWORD &cw : client_words)
        if (strcmp(word, cw.word) == 0)
            client_main(cw.in, cw.out, cw.preset, instance_running);
    usage();
}
