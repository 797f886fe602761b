/*
 * dodarir-log - the sender tool, like logger(1): logs one message by text id
 * or number with its arguments and record fields, lists the catalog, shows
 * the flash log oldest first, floods the daemon for load tests, and shows the
 * SEEPROM error-log store. Usage and exit statuses: docs/dodarir-log.md.
 */
#include <getopt.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dodarir_version.h"
#include "dodarir_wire.h"
#include "parse_number.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"
#include "seeprom_store.h"

namespace rc = raslog_client;

namespace
{

/* Exit statuses. */
constexpr int EXIT_DELIVERY = 1; /* the daemon could not be reached or took too long */
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BADID = 3;
constexpr int EXIT_ARGCOUNT = 4;
constexpr int EXIT_ARGTYPE = 5;
constexpr int EXIT_STORE = 6; /* a store could not be read */

const char usage_text[] =
    "usage: dodarir-log [--scope N] [--instance N] [--flags N] [--oid N] ID [ARG...]\n"
    "       dodarir-log list\n"
    "       dodarir-log cflog\n"
    "       dodarir-log flood N [--procs P] [--id ID]\n"
    "       dodarir-log seeprom [OID]\n"
    "       dodarir-log -h|--help | -V|--version\n"
    "ID is a text id (DEMO-4) or a number (0x100004); see 'dodarir-log list'.\n";

int usage(const char *why)
{
    if (why != nullptr)
        fprintf(stderr, "dodarir-log: %s\n", why);
    fputs(usage_text, stderr);
    return EXIT_USAGE;
}

const char *type_name(int t)
{
    switch (t) {
    case RASLOG_ARG_STR:
        return "string";
    case RASLOG_ARG_DOUBLE:
        return "double";
    default:
        return "integer";
    }
}

/* The severity's name as the message line spells it; the platform keeps its
 * own table private to its formatter, so the listing names them here. */
const char *severity_name(int32_t s)
{
    static const char *names[] = {"?", "CRITICAL", "ERROR", "WARNING", "INFO"};
    return (s >= 1 && s <= 4) ? names[s] : "?";
}

int send_failure(int code)
{
    switch (code) {
    case rc::RLC_ENOSOCKET:
        fprintf(stderr, "dodarir-log: no daemon listening on \"%s\"\n",
                (plat::run_dir() + "/" RASLOG_SOCKET_NAME).c_str());
        break;
    case rc::RLC_ETIMEDOUT:
        fprintf(stderr, "dodarir-log: the daemon did not take the message in time\n");
        break;
    default:
        fprintf(stderr, "dodarir-log: send failed: %s\n", strerror(errno));
        break;
    }
    return EXIT_DELIVERY;
}

int cmd_list()
{
    for (int i = 0; i < rc::catalog_count(); ++i) {
        const rlmc_def_t *d = rc::catalog_at(i);
        std::string args;
        for (int a = 0; a < d->arg_count; ++a) {
            if (a > 0)
                args += ",";
            args += type_name((int)((d->arg_types >> (2 * a)) & 3u));
        }
        printf("%-9s 0x%08x %-8s class %-2u %-7s args %-16s %s\n", d->text_id, (unsigned)d->msg_id,
               severity_name(d->severity), (unsigned)d->msg_class,
               rc::catalog_scope(d->msg_id) == 1 ? "switch" : "chassis",
               args.empty() ? "-" : args.c_str(), d->tmpl);
    }
    return 0;
}

int cmd_cflog()
{
    std::vector<raslog_msg_t> recs;
    rc::cflog_report skipped;
    if (rc::cflog_read(&recs, &skipped) != 0) {
        fprintf(stderr, "dodarir-log: cannot read the flash log \"%s\"\n",
                rc::cflog_path().c_str());
        return EXIT_STORE;
    }
    char line[512];
    for (const raslog_msg_t &m : recs) {
        raslogm_msg2str_full_int(&m, line, sizeof line, 0, 0);
        printf("%s\n", line);
    }
    /* A damaged file shows what it still holds; what was left out is said. */
    if (skipped.header_damaged)
        fprintf(stderr,
                "dodarir-log: the flash log \"%s\" has a damaged header; shown are the %zu "
                "records whose own checks hold\n",
                rc::cflog_path().c_str(), recs.size());
    if (skipped.damaged_slots > 0)
        fprintf(stderr, "dodarir-log: skipped %u damaged slots of the flash log \"%s\"\n",
                skipped.damaged_slots, rc::cflog_path().c_str());
    return 0;
}

int cmd_seeprom(int argc, char **argv)
{
    if (argc > 1)
        return usage("seeprom takes at most one object id");
    if (argc == 0)
        return seeprom_store::list_objects(stdout) == 0 ? 0 : EXIT_STORE;
    long long oid;
    if (!parse_number(argv[0], 0, 0xffffffffll, &oid))
        return usage("bad object id");
    if (seeprom_store::show((uint32_t)oid, stdout) != 0) {
        fprintf(stderr, "dodarir-log: object 0x%08llx is unknown or has no SEEPROM error log\n",
                oid);
        return EXIT_STORE;
    }
    return 0;
}

/* Arguments for message number k of a flood: integers and doubles carry k,
 * strings "flood". */
std::vector<rc::Arg> flood_args(const rlmc_def_t *d, int32_t k)
{
    std::vector<rc::Arg> args;
    for (int a = 0; a < d->arg_count; ++a) {
        int t = (int)((d->arg_types >> (2 * a)) & 3u);
        args.push_back(t == RASLOG_ARG_STR      ? rc::Arg::str("flood")
                       : t == RASLOG_ARG_DOUBLE ? rc::Arg::dbl(k)
                                                : rc::Arg::num(k));
    }
    return args;
}

/* Sends count messages numbered first.. from this process; 0 or EXIT_DELIVERY. */
int flood_one(uint32_t id, long long first, long long count)
{
    const rlmc_def_t *d = rlmc_get_msg(msg_cat, id);
    rc::Sender sender;
    raslog_msg_t m;
    for (long long k = first; k < first + count; ++k) {
        if (rc::build(id, flood_args(d, (int32_t)k), rc::Fields{}, &m) != 0)
            return EXIT_USAGE;
        int r = sender.send(m);
        if (r != 0)
            return send_failure(r);
    }
    return 0;
}

/* N messages in all, split over P processes; prints the rate. */
int cmd_flood(int argc, char **argv)
{
    if (argc < 1)
        return usage("flood needs a count");
    long long total, procs = 1;
    if (!parse_number(argv[0], 1, 100000000, &total))
        return usage("bad flood count");
    uint32_t id = 0x10000a; /* DEMO-10 */
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--procs") == 0 && i + 1 < argc) {
            if (!parse_number(argv[++i], 1, 64, &procs))
                return usage("bad process count (1..64)");
        } else if (strcmp(argv[i], "--id") == 0 && i + 1 < argc) {
            if (raslogm_find_msg_id(argv[++i], &id) != 0) {
                fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", argv[i]);
                return EXIT_BADID;
            }
        } else {
            return usage("bad flood option");
        }
    }

    struct timeval t0, t1;
    gettimeofday(&t0, nullptr);
    int status = 0;
    if (procs == 1) {
        status = flood_one(id, 0, total);
    } else {
        std::vector<pid_t> kids;
        long long first = 0;
        for (long long p = 0; p < procs; ++p) {
            long long n = total / procs + (p < total % procs ? 1 : 0);
            fflush(nullptr);
            pid_t pid = fork();
            if (pid < 0) {
                status = EXIT_DELIVERY;
                break;
            }
            if (pid == 0)
                _exit(flood_one(id, first, n));
            kids.push_back(pid);
            first += n;
        }
        for (pid_t k : kids) {
            int ws = 0;
            while (waitpid(k, &ws, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
                status = EXIT_DELIVERY;
        }
    }
    gettimeofday(&t1, nullptr);
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_usec - t0.tv_usec) / 1e6;
    if (status == 0)
        printf("sent %lld messages from %lld process%s in %.3f s (%.0f msg/s)\n", total, procs,
               procs == 1 ? "" : "es", secs, secs > 0 ? (double)total / secs : 0.0);
    return status;
}

int cmd_send(int argc, char **argv)
{
    rc::Fields fields;
    static const struct option opts[] = {
        {"scope", required_argument, nullptr, 's'},
        {"instance", required_argument, nullptr, 'i'},
        {"flags", required_argument, nullptr, 'f'},
        {"oid", required_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    long long v;
    /* '+': stop at the id, so a negative argument after it is no option */
    while ((c = getopt_long(argc, argv, "+s:i:f:o:hV", opts, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!parse_number(optarg, INT32_MIN, INT32_MAX, &v))
                return usage("bad --scope");
            fields.default_scope = false;
            fields.sw_scope = (int32_t)v;
            break;
        case 'i':
            if (!parse_number(optarg, INT32_MIN, INT32_MAX, &v))
                return usage("bad --instance");
            fields.sw_instance = (int32_t)v;
            break;
        case 'f':
            if (!parse_number(optarg, 0, 0xffffffffll, &v))
                return usage("bad --flags");
            fields.flags = (uint32_t)v;
            break;
        case 'o':
            if (!parse_number(optarg, 0, 0xffffffffll, &v))
                return usage("bad --oid");
            fields.errlog_oid = (uint32_t)v;
            break;
        case 'h':
            fputs(usage_text, stdout);
            return 0;
        case 'V':
            printf("dodarir-log %s\n", dodarir_version);
            return 0;
        default:
            return usage("unknown option");
        }
    }
    if (optind >= argc)
        return usage("no message id");

    const char *id_text = argv[optind];
    uint32_t id;
    if (raslogm_find_msg_id(id_text, &id) != 0) {
        fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", id_text);
        return EXIT_BADID;
    }
    const rlmc_def_t *d = rlmc_get_msg(msg_cat, id);
    int given = argc - optind - 1;
    if (d == nullptr || given != d->arg_count) {
        fprintf(stderr, "dodarir-log: %s takes %d argument%s, %d given\n", id_text,
                d ? (int)d->arg_count : 0, d && d->arg_count == 1 ? "" : "s", given);
        return EXIT_ARGCOUNT;
    }
    std::vector<rc::Arg> args;
    for (int a = 0; a < given; ++a) {
        int t = (int)((d->arg_types >> (2 * a)) & 3u);
        rc::Arg arg;
        if (rc::parse_arg(t, argv[optind + 1 + a], &arg) != 0) {
            fprintf(stderr, "dodarir-log: argument %d of %s must be %s %s: \"%s\"\n", a + 1,
                    id_text, t == RASLOG_ARG_INT || t == RASLOG_ARG_INT2 ? "an" : "a", type_name(t),
                    argv[optind + 1 + a]);
            return EXIT_ARGTYPE;
        }
        args.push_back(arg);
    }

    raslog_msg_t m;
    int r = rc::build(id, args, fields, &m);
    if (r == rc::RLC_ETOOLONG) {
        fprintf(stderr, "dodarir-log: the arguments do not fit one message (256 bytes)\n");
        return EXIT_ARGTYPE;
    }
    if (r != 0)
        return usage("cannot build the message");
    rc::Sender sender;
    r = sender.send(m);
    return r == 0 ? 0 : send_failure(r);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(nullptr);
    std::string cmd = argv[1];
    if (cmd == "list")
        return argc == 2 ? cmd_list() : usage("list takes no arguments");
    if (cmd == "cflog")
        return argc == 2 ? cmd_cflog() : usage("cflog takes no arguments");
    if (cmd == "flood")
        return cmd_flood(argc - 2, argv + 2);
    if (cmd == "seeprom")
        return cmd_seeprom(argc - 2, argv + 2);
    return cmd_send(argc, argv);
}
