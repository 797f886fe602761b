/*
 * dodarir-log - the sender tool, like logger(1): logs one message by text id
 * or number with its arguments and record fields (or one a line of standard
 * input, the arguments tab-separated), lists the catalog, shows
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
    "       dodarir-log [--scope N] [--instance N] [--flags N] [--oid N] ID -\n"
    "       dodarir-log list\n"
    "       dodarir-log cflog\n"
    "       dodarir-log flood N [--procs P] [--id ID]\n"
    "       dodarir-log seeprom [OID]\n"
    "       dodarir-log -h|--help | -V|--version\n"
    "ID is a text id (DEMO-4) or a number (0x100004); see 'dodarir-log list'.\n"
    "With ID -, each line of standard input is one message, its arguments\n"
    "separated by tabs; failures are reported by line number.\n";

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

/* Says why a send failed, after prefix (empty, or "line N: "); the exit
 * status for it. */
int send_failure(int code, const std::string &prefix = "")
{
    int err = errno;
    switch (code) {
    case rc::RLC_ENOSOCKET: {
        bool absent = err == ENOENT || err == ECONNREFUSED || err == ENOTDIR;
        fprintf(stderr, "dodarir-log: %scannot reach the daemon at \"%s\": %s%s\n", prefix.c_str(),
                (plat::run_dir() + "/" RASLOG_SOCKET_NAME).c_str(), strerror(err),
                absent ? " (is dodarir running under this DODARIR_ROOT?)" : "");
        break;
    }
    case rc::RLC_ETIMEDOUT:
        fprintf(stderr, "dodarir-log: %sthe daemon did not take the message in time\n",
                prefix.c_str());
        break;
    default:
        fprintf(stderr, "dodarir-log: %ssend failed: %s\n", prefix.c_str(), strerror(err));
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
    int r = rc::cflog_read(&recs, &skipped);
    if (r == rc::CFLOG_OTHER_ORDER) {
        fprintf(stderr,
                "dodarir-log: the flash log \"%s\" was written by a %s processor; this one is "
                "%s\n",
                rc::cflog_path().c_str(), rc::other_order_name(), rc::host_order_name());
        return EXIT_STORE;
    }
    if (r != 0) {
        fprintf(stderr, "dodarir-log: cannot read the flash log \"%s\": %s\n",
                rc::cflog_path().c_str(), r == -2 ? "not a flash log" : strerror(errno));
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
    int r = seeprom_store::show((uint32_t)oid, stdout);
    if (r == -2) {
        fprintf(stderr, "dodarir-log: cannot read \"%s\": %s\n",
                seeprom_store::ring_file((uint32_t)oid).c_str(), strerror(errno));
        return EXIT_STORE;
    }
    if (r == seeprom_store::SEEPROM_OTHER_ORDER) {
        fprintf(stderr,
                "dodarir-log: the SEEPROM ring \"%s\" of object 0x%08llx was written by a %s "
                "processor; this one is %s\n",
                seeprom_store::ring_file((uint32_t)oid).c_str(), oid, rc::other_order_name(),
                rc::host_order_name());
        return EXIT_STORE;
    }
    if (r != 0) {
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

    struct timeval t0 = {}, t1 = {};
    bool timed = gettimeofday(&t0, nullptr) == 0;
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
    timed = timed && gettimeofday(&t1, nullptr) == 0;
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_usec - t0.tv_usec) / 1e6;
    if (status == 0 && !timed)
        printf("sent %lld messages from %lld process%s\n", total, procs, procs == 1 ? "" : "es");
    else if (status == 0)
        printf("sent %lld messages from %lld process%s in %.3f s (%.0f msg/s)\n", total, procs,
               procs == 1 ? "" : "es", secs, secs > 0 ? (double)total / secs : 0.0);
    return status;
}

/* Builds the message of d from its arguments as texts; 0, or the exit status
 * after a message on standard error that starts with prefix. */
int build_message(const char *id_text, const rlmc_def_t *d, const std::vector<std::string> &texts,
                  const rc::Fields &fields, const std::string &prefix, raslog_msg_t *m)
{
    const char *pre = prefix.c_str();
    int given = (int)texts.size();
    if (given != d->arg_count) {
        fprintf(stderr, "dodarir-log: %s%s takes %d argument%s, %d given\n", pre, id_text,
                (int)d->arg_count, d->arg_count == 1 ? "" : "s", given);
        return EXIT_ARGCOUNT;
    }
    std::vector<rc::Arg> args;
    for (int a = 0; a < given; ++a) {
        int t = (int)((d->arg_types >> (2 * a)) & 3u);
        rc::Arg arg;
        if (rc::parse_arg(t, texts[a].c_str(), &arg) != 0) {
            fprintf(stderr, "dodarir-log: %sargument %d of %s must be %s %s: \"%s\"\n", pre, a + 1,
                    id_text, t == RASLOG_ARG_INT || t == RASLOG_ARG_INT2 ? "an" : "a", type_name(t),
                    texts[a].c_str());
            return EXIT_ARGTYPE;
        }
        args.push_back(arg);
    }
    int r = rc::build(d->msg_id, args, fields, m);
    if (r == rc::RLC_ETOOLONG) {
        fprintf(stderr, "dodarir-log: %sthe arguments do not fit one message (256 bytes)\n", pre);
        return EXIT_ARGTYPE;
    }
    if (r != 0) {
        fprintf(stderr, "dodarir-log: %scannot build the message\n", pre);
        return EXIT_USAGE;
    }
    return 0;
}

/* ID -: one message a line of standard input, its arguments separated by
 * tabs (a line with k tabs has k + 1 arguments; an empty line has none when
 * the message takes none). A line that does not make a message is reported
 * by its number and skipped; a delivery failure ends the run, since the lines
 * after it would fail alike. 0 when every line was sent, else the status of
 * the first failure. */
int send_lines(const char *id_text, const rlmc_def_t *d, const rc::Fields &fields)
{
    rc::Sender sender;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    long lineno = 0, failed = 0;
    int status = 0;
    while ((n = getline(&buf, &cap, stdin)) >= 0) {
        lineno++;
        std::string line(buf, (size_t)n);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::vector<std::string> texts;
        if (!line.empty() || d->arg_count != 0) {
            size_t from = 0, tab;
            while ((tab = line.find('\t', from)) != std::string::npos) {
                texts.push_back(line.substr(from, tab - from));
                from = tab + 1;
            }
            texts.push_back(line.substr(from));
        }
        std::string prefix = "line " + std::to_string(lineno) + ": ";
        raslog_msg_t m;
        int r = build_message(id_text, d, texts, fields, prefix, &m);
        if (r == 0) {
            int sr = sender.send(m);
            if (sr != 0) {
                r = send_failure(sr, prefix);
                fprintf(stderr, "dodarir-log: line %ld and the lines after it not sent\n", lineno);
                free(buf);
                return status != 0 ? status : r;
            }
            continue;
        }
        failed++;
        if (status == 0)
            status = r;
    }
    int err = errno;
    bool read_failed = ferror(stdin);
    free(buf);
    if (read_failed) {
        fprintf(stderr, "dodarir-log: reading standard input after line %ld: %s\n", lineno,
                strerror(err));
        return status != 0 ? status : EXIT_USAGE;
    }
    if (failed > 0)
        fprintf(stderr, "dodarir-log: %ld of %ld lines not sent\n", failed, lineno);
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
    if (d == nullptr) {
        fprintf(stderr, "dodarir-log: unknown message id \"%s\"\n", id_text);
        return EXIT_BADID;
    }
    std::vector<std::string> texts(argv + optind + 1, argv + argc);
    if (texts.size() == 1 && texts[0] == "-")
        return send_lines(id_text, d, fields);
    raslog_msg_t m;
    int r = build_message(id_text, d, texts, fields, "", &m);
    if (r != 0)
        return r;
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
