/*
 * fleet_e2e_test.cpp - one switch of a fleet into two collectors, through the
 * shipped configurations (dist/fleet/): the daemon in a temporary root hands
 * its records to the switch's rsyslogd at the test's private /dev/log, which
 * sends them over RELP with TLS to a primary collector on 127.0.0.1 and, while
 * that one is gone, to a secondary on 127.0.0.2; each collector's rsyslogd
 * parses them with the rules dodarir-catalog made and writes JSON lines and
 * rows of a PostgreSQL that the test runs itself (initdb and the server, as a
 * user other than root). Certificates come from dist/fleet/fleet-certs.
 *
 * About 20 s here, as root and as another user; skipped, with the reason,
 * without the packages of scripts/deps' test set or a private /dev/log.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "log_receiver.h"

namespace
{

dtest::TempRoot *root;
std::string no_devlog; /* why there is no private /dev/log, or "" */

struct Env : ::testing::Environment {
    void SetUp() override
    {
        dtest::private_dev(&no_devlog);
        root = new dtest::TempRoot();
    }
    void TearDown() override { delete root; }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

/* The first path matching pattern, or "". */
std::string first_match(const std::string &pattern)
{
    glob_t g;
    std::string out;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        out = g.gl_pathv[g.gl_pathc - 1];
    globfree(&g);
    return out;
}

/* Why this machine cannot run the test, or "". */
std::string missing()
{
    if (!no_devlog.empty())
        return "the machine allows no private /dev/log: " + no_devlog;
    if (access("/usr/sbin/rsyslogd", X_OK) != 0)
        return "rsyslogd is not installed";
    std::string dir = first_match("/usr/lib/*/rsyslog/omrelp.so");
    if (dir.empty())
        return "rsyslog's RELP modules are not installed (package rsyslog-relp)";
    dir = dir.substr(0, dir.rfind('/'));
    if (access((dir + "/ompgsql.so").c_str(), R_OK) != 0)
        return "rsyslog's PostgreSQL output is not installed (package rsyslog-pgsql)";
    if (access((dir + "/mmnormalize.so").c_str(), R_OK) != 0)
        return "rsyslog's mmnormalize is not installed";
    if (first_match("/usr/lib/postgresql/*/bin/initdb").empty())
        return "PostgreSQL is not installed (package postgresql)";
    if (access("/usr/bin/openssl", X_OK) != 0)
        return "openssl is not installed";
    if (access("/usr/bin/logger", X_OK) != 0)
        return "logger is not installed (package bsdutils)";
    return "";
}

/* A child the test started, ended with SIGTERM (SIGKILL with kill()) and
 * waited for; it dies with the test binary too. */
struct Proc {
    pid_t pid = -1;
    explicit Proc(const std::vector<std::string> &argv, const std::string &out = "/dev/null")
    {
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            FILE *f = freopen(out.c_str(), "a", stdout);
            (void)f;
            dup2(1, 2);
            std::vector<char *> a;
            for (const std::string &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    void end(int sig)
    {
        if (pid > 0) {
            kill(pid, sig);
            int st;
            waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    ~Proc() { end(SIGTERM); }
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* text with every "@NAME@" of subst replaced; fails the test on a name the
 * text does not hold, and on a placeholder left over. */
std::string instantiate(std::string text,
                        const std::vector<std::pair<std::string, std::string>> &subst)
{
    for (const auto &[name, value] : subst) {
        size_t at = text.find(name);
        EXPECT_NE(at, std::string::npos) << name;
        for (; at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        size_t end = at + 1;
        while (end < text.size() && (isupper((unsigned char)text[end]) || text[end] == '_'))
            ++end;
        EXPECT_FALSE(end > at + 1 && end < text.size() && text[end] == '@')
            << "a placeholder is left: " << text.substr(at, end + 1 - at);
    }
    return text;
}

/* A loopback TCP port that no one listens on now. */
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

/* Whether a TCP connection to addr:port is taken. */
bool listening(const char *addr, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

/* The test's PostgreSQL: a cluster in dir, on a Unix socket in dir only, run
 * by the user nobody when the test runs as root (the server refuses root). */
struct Postgres {
    std::string bindir, dir, why;
    bool as_nobody = getuid() == 0;
    std::unique_ptr<Proc> server;

    explicit Postgres(const std::string &d) : dir(d)
    {
        bindir = first_match("/usr/lib/postgresql/*/bin/initdb");
        bindir = bindir.substr(0, bindir.rfind('/'));
        mkdir(dir.c_str(), 0700);
        if (as_nobody && chown(dir.c_str(), 65534, 65534) != 0)
            why = "chown " + dir + ": " + strerror(errno);
    }
    std::vector<std::string> as_user(std::vector<std::string> argv) const
    {
        if (as_nobody)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", "--"});
        return argv;
    }
    bool start()
    {
        Proc init(as_user({bindir + "/initdb", "-D", dir + "/data", "-U", "fleet", "-A", "trust",
                           "--no-sync", "--no-locale", "-E", "UTF8"}),
                  dir + "/initdb.log");
        int st;
        waitpid(init.pid, &st, 0);
        init.pid = -1;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            why = "initdb failed: " + slurp(dir + "/initdb.log");
            return false;
        }
        server = std::make_unique<Proc>(
            as_user({bindir + "/postgres", "-D", dir + "/data", "-c", "listen_addresses=", "-c",
                     "unix_socket_directories=" + dir, "-c", "fsync=off", "-k", dir}),
            dir + "/server.log");
        if (!dtest::wait_until([&] { return query("select 1") == "1\n"; }, 30000)) {
            why = "the server did not start: " + slurp(dir + "/server.log");
            return false;
        }
        return true;
    }
    std::string conninfo() const { return "postgresql:///postgres?host=" + dir + "&user=fleet"; }
    /* psql's unaligned output of sql, tab between fields, or "" on failure */
    std::string query(const std::string &sql, const std::string &file = "") const
    {
        std::vector<std::string> args = {
            "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-d", conninfo()};
        if (file.empty()) {
            args.push_back("-c");
            args.push_back(sql);
        } else {
            args.push_back("-f");
            args.push_back(file);
        }
        dtest::RunResult r = dtest::run_host(bindir + "/psql", args, *root);
        return r.status == 0 ? r.out : "";
    }
    ~Postgres()
    {
        if (server != nullptr)
            server->end(SIGQUIT); /* immediate shutdown: the data is thrown away */
    }
};

struct Row {
    std::string collector, facility, parse, text_id, seq, switch_name, severity, message, args,
        arg_types, raw, time_ok;
};

std::vector<Row> rows(const Postgres &pg, const std::string &where)
{
    std::string out =
        pg.query("select collector, facility, parse, coalesce(text_id,''), coalesce(seq::text,''), "
                 "coalesce(switch,''), coalesce(severity,''), coalesce(message,''), "
                 "coalesce(args::text,''), coalesce(arg_types::text,''), raw, "
                 "coalesce((time between now() - interval '5 minutes' and now())::text, '') "
                 "from dodarir_record_once where " +
                 where + " order by reported");
    std::vector<Row> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t from = 0, at;
        while ((at = line.find('\t', from)) != std::string::npos) {
            f.push_back(line.substr(from, at - from));
            from = at + 1;
        }
        f.push_back(line.substr(from));
        if (f.size() == 12)
            v.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
    }
    return v;
}

dtest::RunResult tool(const std::string &name, const std::vector<std::string> &args)
{
    dtest::RunResult r = dtest::run(dtest::bin(name), args, *root);
    EXPECT_EQ(r.status, 0) << name << " failed:\n" << r.out << r.err;
    return r;
}

/* One message the daemon is asked to log and the row it must give. */
struct Sent {
    std::vector<std::string> args; /* dodarir-log's */
    std::string severity, message, json_args, json_types;
};

} // namespace

/* Each record the daemon logs arrives once, field by field, first at the
 * primary and, once the primary is killed, at the secondary; a line that does
 * not parse is kept whole with its flag; a switch whose certificate the
 * authority did not sign, or whose name the collectors do not permit, or
 * that has none, gets nothing in. */
TEST(FleetE2e, RecordsArriveOnceFieldByFieldThroughFailoverAndRoguesAreRefused)
{
    std::string why = missing();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string dir = root->file("fleet");
    mkdir(dir.c_str(), 0755);
    for (const char *d : {"sw", "col1", "col2", "json1", "json2", "rogue"})
        mkdir((dir + "/" + d).c_str(), 0755);

    /* certificates: the fleet's authority, and a rogue one */
    std::string certs = dir + "/certs", bad = dir + "/rogue-ca";
    std::string script = std::string(DODARIR_SOURCE_DIR) + "/dist/fleet/fleet-certs";
    dtest::RunResult r = dtest::run_host(script,
                                         {certs, "sw1.switches.test", "col1.collectors.test",
                                          "col2.collectors.test", "intruder.elsewhere.test"},
                                         *root);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = dtest::run_host(script, {bad, "sw1.switches.test"}, *root);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    Postgres pg(dir + "/pg");
    ASSERT_TRUE(pg.why.empty()) << pg.why;
    ASSERT_TRUE(pg.start()) << pg.why;
    ASSERT_NE(pg.query("", std::string(DODARIR_SOURCE_DIR) + "/dist/fleet/schema.sql"), "x")
        << "schema";
    ASSERT_EQ(pg.query("select count(*) from dodarir_record"), "0\n");

    r = dtest::run(dtest::bin("dodarir-catalog"), {"rulebase", "-o", dir + "/fleet.rb"}, *root);
    ASSERT_EQ(r.status, 0) << r.err;

    int port = free_port();
    ASSERT_GT(port, 0);
    std::string collector_conf =
        slurp(std::string(DODARIR_SOURCE_DIR) + "/dist/fleet/rsyslog-fleet-collector.conf");
    std::vector<std::unique_ptr<Proc>> collectors;
    for (int c : {1, 2}) {
        std::string n = std::to_string(c), name = "col" + n + ".collectors.test";
        std::string conf = instantiate(collector_conf, {{"@PORT@", std::to_string(port)},
                                                        {"@CA@", certs + "/ca.pem"},
                                                        {"@CERT@", certs + "/" + name + ".pem"},
                                                        {"@KEY@", certs + "/" + name + "-key.pem"},
                                                        {"@SWITCHES@", "*.switches.test"},
                                                        {"@COLLECTOR@", name},
                                                        {"@RULEBASE@", dir + "/fleet.rb"},
                                                        {"@JSONDIR@", dir + "/json" + n},
                                                        {"@PGCONNINFO@", pg.conninfo()}});
        /* two collectors on one machine: each on an address of its own */
        std::string from = "name=\"dodarir_fleet\" port=";
        size_t at = conf.find(from);
        ASSERT_NE(at, std::string::npos);
        conf.replace(at, from.size(), "name=\"dodarir_fleet\" address=\"127.0.0." + n + "\" port=");
        root->write("fleet/col" + n + "/fragment.conf", conf);
        root->write("fleet/col" + n + "/main.conf", "global(workDirectory=\"" + dir + "/col" + n +
                                                        "\")\ninclude(file=\"" + dir + "/col" + n +
                                                        "/fragment.conf\")\n");
        collectors.push_back(
            std::make_unique<Proc>(std::vector<std::string>{"/usr/sbin/rsyslogd", "-n", "-f",
                                                            dir + "/col" + n + "/main.conf", "-i",
                                                            dir + "/col" + n + "/pid"},
                                   dir + "/col" + n + "/out"));
    }

    for (const char *addr : {"127.0.0.1", "127.0.0.2"})
        ASSERT_TRUE(dtest::wait_until([&] { return listening(addr, port); }, 30000))
            << "no collector listens on " << addr << ": " << slurp(dir + "/col1/out")
            << slurp(dir + "/col2/out");

    /* the switch: /dev/log and the shipped fragment */
    std::string switch_conf = instantiate(
        slurp(std::string(DODARIR_SOURCE_DIR) + "/dist/fleet/rsyslog-fleet-switch.conf"),
        {{"@PRIMARY@", "127.0.0.1"},
         {"@SECONDARY@", "127.0.0.2"},
         {"@PORT@", std::to_string(port)},
         {"@CA@", certs + "/ca.pem"},
         {"@CERT@", certs + "/sw1.switches.test.pem"},
         {"@KEY@", certs + "/sw1.switches.test-key.pem"},
         {"@COLLECTORS@", "*.collectors.test"}});
    root->write("fleet/sw/fragment.conf", switch_conf);
    root->write("fleet/sw/main.conf",
                "global(workDirectory=\"" + dir +
                    "/sw\" localHostname=\"sw1\")\n"
                    "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\"\n"
                    "       SysSock.RateLimit.Interval=\"0\" SysSock.Unlink=\"on\")\n"
                    "include(file=\"" +
                    dir + "/sw/fragment.conf\")\n");
    unlink("/dev/log");
    Proc sw({"/usr/sbin/rsyslogd", "-n", "-f", dir + "/sw/main.conf", "-i", dir + "/sw/pid"},
            dir + "/sw/out");
    struct stat st;
    ASSERT_TRUE(dtest::wait_until([&] {
        return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
    })) << "the switch's rsyslogd did not create /dev/log: "
        << slurp(dir + "/sw/out");

    dtest::Daemon daemon(*root);
    ASSERT_TRUE(daemon.start_running()) << daemon.output() << daemon.errors();
    tool("dodarir-ctl", {"set-filter", "syslog", "4", "0", "-1"});
    tool("dodarir-ctl", {"set-facility", "3"});

    std::vector<Sent> sent = {
        {{"DEMO-6", "eth, 0", "-7", "2147483647", "1.5e10"},
         "ERROR",
         "Demo mixed: name eth, 0, port -7, code 2147483647, value 1.5e+10",
         "{\"code\": 2147483647, \"name\": \"eth, 0\", \"port\": -7, \"value\": 15000000000}",
         "{\"code\": \"int2\", \"name\": \"string\", \"port\": \"int\", \"value\": \"double\"}"},
        {{"DEMO-11", "-0.25", "it's \"quoted\" \\ 100%"},
         "CRITICAL",
         "Demo switch fault: reading -0.25 on it's \"quoted\" \\ 100%",
         "{\"where\": \"it's \\\"quoted\\\" \\\\ 100%\", \"reading\": -0.25}",
         "{\"where\": \"string\", \"reading\": \"double\"}"},
        {{"DEMO-1"}, "CRITICAL", "Demo critical event", "{}", "{}"},
        {{"DEMO-7", "", "b then c"},
         "WARNING",
         "Demo pair:  then b then c",
         "{\"first\": \"\", \"second\": \"b then c\"}",
         "{\"first\": \"string\", \"second\": \"string\"}"},
    };
    auto check = [&](const std::vector<Row> &got, size_t from, const std::string &collector) {
        for (size_t i = from; i < sent.size() && i < got.size(); ++i) {
            const Sent &s = sent[i];
            const Row &g = got[i];
            SCOPED_TRACE(g.raw);
            EXPECT_EQ(g.collector, collector);
            EXPECT_EQ(g.facility, "local3");
            EXPECT_EQ(g.parse, "fields");
            EXPECT_EQ(g.text_id, s.args[0]);
            EXPECT_EQ(g.seq, "1"); /* each dodarir-log is a sender of its own */
            EXPECT_EQ(g.severity, s.severity);
            EXPECT_EQ(g.message, s.message);
            EXPECT_EQ(g.args, s.json_args);
            EXPECT_EQ(g.arg_types, s.json_types);
            EXPECT_EQ(g.time_ok, "true");
            /* the header fields are the line's own */
            std::string tail = " [" + g.text_id + "], " + g.seq + ", " + g.switch_name + ", " +
                               g.severity + ", " + g.message;
            EXPECT_FALSE(g.switch_name.empty());
            ASSERT_GT(g.raw.size(), tail.size());
            EXPECT_EQ(g.raw.substr(g.raw.size() - tail.size()), tail);
        }
    };
    auto count = [&](const std::string &where) {
        return atoi(pg.query("select count(*) from dodarir_record_once where " + where).c_str());
    };

    for (const Sent &s : sent)
        tool("dodarir-log", s.args);
    ASSERT_TRUE(dtest::wait_until([&] { return count("host = 'sw1'") >= (int)sent.size(); }, 60000))
        << pg.query("select raw from dodarir_record") << slurp(dir + "/sw/out")
        << slurp(dir + "/col1/out");
    std::vector<Row> got = rows(pg, "host = 'sw1'");
    ASSERT_EQ(got.size(), sent.size());
    check(got, 0, "col1.collectors.test");
    /* the JSON lines of the switch, at the collector that took them */
    std::string json = slurp(dir + "/json1/sw1.jsonl");
    EXPECT_EQ(dtest::count(json, "\"host\": \"sw1\""), sent.size()) << json;
    EXPECT_NE(json.find("\"text_id\": \"DEMO-6\""), std::string::npos) << json;

    /* the daemon's console as the journal forwards it (facility daemon) is no
     * record and stays on the switch */
    r = dtest::run_host(
        "/usr/bin/logger",
        {"-t", "dodarir", "-p", "daemon.info", "-u", "/dev/log", "--", "Dodarir running"}, *root);
    ASSERT_EQ(r.status, 0) << r.err;
    /* a line that does not parse, and one of an id no catalog knows */
    r = dtest::run_host(
        "/usr/bin/logger",
        {"-t", "dodarir", "-p", "local3.err", "-u", "/dev/log", "--", "not a message line"}, *root);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string unknown = "2027/01/04-12:00:00.000001 [NEW-1], 9, sw1, INFO, From a newer catalog";
    r = dtest::run_host("/usr/bin/logger",
                        {"-t", "dodarir", "-p", "local3.info", "-u", "/dev/log", "--", unknown},
                        *root);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(
        dtest::wait_until([&] { return count("host = 'sw1'") >= (int)sent.size() + 2; }, 60000))
        << pg.query("select raw from dodarir_record");
    EXPECT_EQ(count("raw = 'Dodarir running'"), 0);
    EXPECT_EQ(pg.query("select parse, coalesce(text_id, '-') from dodarir_record_once "
                       "where raw = 'not a message line'"),
              "none\t-\n");
    EXPECT_EQ(pg.query("select parse, text_id, seq, message, args is null from dodarir_record_once "
                       "where raw = '" +
                       unknown + "'"),
              "header\tNEW-1\t9\tFrom a newer catalog\tt\n");

    /* the primary killed: numbered records until the secondary has one, then
     * two more that must reach it whole */
    collectors[0]->end(SIGKILL);
    int probes = 0;
    while (probes < 10 && count("collector = 'col2.collectors.test'") == 0) {
        tool("dodarir-log", {"DEMO-10", std::to_string(probes++)});
        dtest::wait_until([&] { return count("collector = 'col2.collectors.test'") > 0; }, 5000);
    }
    ASSERT_GT(count("collector = 'col2.collectors.test'"), 0)
        << "the secondary took nothing: " << slurp(dir + "/sw/out") << slurp(dir + "/col2/out");
    std::vector<Sent> after = {
        {{"DEMO-2", "48"},
         "ERROR",
         "Demo error on port 48",
         "{\"port\": 48}",
         "{\"port\": \"int\"}"},
        {{"DEMO-5", "inf"},
         "INFO",
         "Demo temperature inf C",
         "{\"celsius\": \"inf\"}",
         "{\"celsius\": \"double\"}"},
    };
    for (const Sent &s : after)
        tool("dodarir-log", s.args);
    ASSERT_TRUE(
        dtest::wait_until([&] { return count("text_id in ('DEMO-2', 'DEMO-5')") == 2; }, 60000))
        << slurp(dir + "/sw/out");
    sent = after;
    check(rows(pg, "text_id in ('DEMO-2', 'DEMO-5')"), 0, "col2.collectors.test");

    /* the primary back: it takes over again, and a record that was in flight
     * on its broken connection arrives once. The record on which the switch's
     * rsyslogd found the connection broken is dropped by its backup logic
     * (docs/fleet.md, "Failover"): at most that one is missing. */
    collectors[0] = std::make_unique<Proc>(std::vector<std::string>{"/usr/sbin/rsyslogd", "-n",
                                                                    "-f", dir + "/col1/main.conf",
                                                                    "-i", dir + "/col1/pid.2"},
                                           dir + "/col1/out");
    int back = count("collector = 'col1.collectors.test'");
    ASSERT_TRUE(dtest::wait_until(
        [&] {
            tool("dodarir-log", {"DEMO-9", "back"});
            return dtest::wait_until(
                [&] { return count("collector = 'col1.collectors.test'") > back; }, 3000);
        },
        60000))
        << slurp(dir + "/sw/out");
    int arrived = count("text_id = 'DEMO-10'");
    printf("failover: %d numbered records sent from the primary's end to the switch-over, "
           "%d arrived\n",
           probes, arrived);
    fflush(stdout);
    EXPECT_GE(arrived, probes - 1);
    printf("rows taken twice (RELP's retransmission), removed by the key: %s",
           pg.query("select count(*) - count(distinct (host, reported, md5(raw))) "
                    "from dodarir_record")
               .c_str());
    fflush(stdout);

    /* rogues: a certificate of another authority with a permitted name, one
     * of the fleet's authority with a name not permitted, and none */
    std::string rogue = "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                        "input(type=\"imuxsock\" Socket=\"" +
                        dir +
                        "/rogue/log\" RateLimit.Interval=\"0\")\n"
                        "module(load=\"omrelp\" tls.tlslib=\"openssl\")\n";
    struct Rogue {
        std::string cert, key;
    } rogues[] = {
        {bad + "/sw1.switches.test.pem", bad + "/sw1.switches.test-key.pem"},
        {certs + "/intruder.elsewhere.test.pem", certs + "/intruder.elsewhere.test-key.pem"},
        {"", ""}};
    for (const Rogue &g : rogues)
        rogue +=
            "local4.* action(type=\"omrelp\" target=\"127.0.0.2\" port=\"" + std::to_string(port) +
            "\" tls=\"on\" tls.caCert=\"" + certs + "/ca.pem\"" +
            (g.cert.empty() ? ""
                            : " tls.myCert=\"" + g.cert + "\" tls.myPrivKey=\"" + g.key + "\"") +
            " tls.authMode=\"name\" tls.permittedPeer=[\"*.collectors.test\"]"
            " template=\"RSYSLOG_SyslogProtocol23Format\")\n";
    root->write("fleet/rogue/main.conf",
                "global(workDirectory=\"" + dir + "/rogue\" localHostname=\"rogue\")\n" + rogue);
    Proc rogue_rsyslogd(
        {"/usr/sbin/rsyslogd", "-n", "-f", dir + "/rogue/main.conf", "-i", dir + "/rogue/pid"},
        dir + "/rogue/out");
    ASSERT_TRUE(dtest::wait_until([&] { return stat((dir + "/rogue/log").c_str(), &st) == 0; }));
    for (int i = 0; i < 3; ++i) {
        r = dtest::run_host("/usr/bin/logger",
                            {"-t", "dodarir", "-p", "local4.err", "-u", dir + "/rogue/log", "--",
                             "2027/01/04-12:00:00.000001 [DEMO-1], 1, rogue, "
                             "CRITICAL, Demo critical event"},
                            *root);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    /* each refusal is said at the collector; a gate record of the switch then
     * shows the collector working while nothing of the rogue is in */
    std::string said;
    const char *refusals[] = {"unable to get local issuer certificate", "no permited name found",
                              "peer did not return a certificate"};
    EXPECT_TRUE(dtest::wait_until(
        [&] {
            said = slurp(dir + "/col2/out");
            for (const char *why : refusals)
                if (said.find(why) == std::string::npos)
                    return false;
            return true;
        },
        60000))
        << said << slurp(dir + "/rogue/out");
    tool("dodarir-log", {"DEMO-9", "gate"});
    ASSERT_TRUE(
        dtest::wait_until([&] { return count("message = 'Demo gate: gate'") == 1; }, 60000));
    EXPECT_EQ(count("host = 'rogue' or switch = 'rogue'"), 0);

    collectors.clear();
    EXPECT_EQ(daemon.errors().find("Sanitizer"), std::string::npos) << daemon.errors();
}
