/*
 * dodarir.cpp - the daemon's core: start-up in its fixed order, the start-up
 * record, the exit handler and the event loop. Start-up and the event loop
 * run on the main thread; the wind-down and the exit handler on whichever
 * thread ends the process (the platform's exit thread after a signal).
 *
 * Everything up to the subscription is in place before the dispatcher thread
 * starts; from then on the event loop is the only receiver of dodarir_q, so
 * all delivery and every settings rewrite happen on the main thread, in
 * queue order.
 */
#include "core.h"

#include <getopt.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogs.h"
#include "cflog_output.h"
#include "clock.h"
#include "console.h"
#include "diag.h"
#include "dispatch.h"
#include "dodarir.h"
#include "dodarir_wire.h"
#include "intake.h"
#include "management.h"
#include "queue.h"
#include "seeprom.h"
#include "settings.h"
#include "syslog_output.h"
#include "trigger_run.h"
#include "triggers.h"
#include "watchdog.h"

#include "cvn_signal.h"
#include "dodarir_root.h"
#include "dodarir_version.h"
#include "giot.h"
#include "ipc.h"
#include "msgq.h"
#include "pidfile.h"
#include "portlog.h"
#include "raslog.h"
#include "swd.h"
#include "syscon.h"
#include "syserr.h"
#include "sysfile.h"
#include "syslogd_conf.h"
#include "sysmod.h"
#include "sysproc.h"
#include "thread_safety.h"

/* -l sets the console diagnostic level, -S and -s are ignored; -h/--help and
 * -V/--version answer and end the process before anything starts. The
 * leading ':' leaves the parser's complaints to the daemon, which prints
 * them in the parser's words through the error stream. */
static const char rldd_option[] = ":S:s:l:hV";
static const struct option rldd_long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
static const char usage_text[] =
    "usage: dodarir [-l LEVEL] [-S ARG] [-s ARG]\n"
    "       dodarir -h|--help | -V|--version\n"
    "\n"
    "The RAS log daemon. Runs in the foreground on the root directory named by\n"
    "DODARIR_ROOT (unset: /); one daemon per root.\n"
    "\n"
    "  -l LEVEL        console diagnostics: 0 none (default), 1 all, 2 or more\n"
    "                  each with its function and source line\n"
    "  -S ARG, -s ARG  accepted and ignored\n"
    "  -h, --help      print this text\n"
    "  -V, --version   print the version\n"
    "\n"
    "Signals: SIGTERM and SIGINT end it (status 0), SIGHUP re-reads the catalogs,\n"
    "the settings and trigger files. Exit status: 0 after start-up, 1 callbacks not\n"
    "registered, 3 another daemon runs on this root, 255 start-up failed.\n"
    "See dodarir(8).\n";

/* Exit status when another daemon holds the root's lock. */
#define DODARIR_EXIT_LOCKED 3

/* The start-up record, resolved under DODARIR_ROOT. */
#define DODARIR_HACONFIG_DIR "/config"
#define DODARIR_HACONFIG_PATH "/config/haconfig"

/* The event loop has registered with the software watchdog. Main thread only. */
static int32_t swd_registered;

/* Handles kept for the life of the process. */
static giot_t dispatcher;                   /* the dispatcher object */
static ioss_t service;                      /* the management service "DODARIR_IPC" */
static ioss_t subscription;                 /* the RAS log subscription */
static ioss_t hangup;                       /* SIGHUP, as a service of the dispatcher */
static raslog_filter_t subscription_filter; /* copy of its filter entry, given to it */

/* The start-up record's temporaries, beside it in config/: "haconfig.tmp."
 * and six characters of their own. */
#define HACONFIG_TMP_PREFIX "haconfig.tmp."
#define HACONFIG_TMP_UNIQUE 6

/* Whether name is a temporary of the start-up record (ctx unused). */
static int is_haconfig_temporary(void *ctx, const char *name)
{
    (void)ctx;
    size_t plen = strlen(HACONFIG_TMP_PREFIX);
    return strncmp(name, HACONFIG_TMP_PREFIX, plen) == 0 &&
           strlen(name) == plen + HACONFIG_TMP_UNIQUE;
}

/* Writes the 12-byte start-up record naming the control-processor slot, as
 * the settings file is written: a new temporary (never a file, link or FIFO
 * already there opened), written, forced to storage and renamed over the
 * record, so a link planted at the record is replaced, never followed. The
 * temporaries of a writer that was killed are removed first. 0 on success,
 * the non-zero result of the slot query (nothing written), -2 when the
 * temporary cannot be created, -1 when writing, closing or the rename fails
 * (the record is then as it was). Main thread, at start-up. */
int dodarir_write_haconfig(void)
{
    uint32_t slot = 0;
    int rc = sysCtrlGetCpSlot(SysModHandle, &slot);
    if (rc != 0)
        return rc;

    /* reserved word, slot (16 bits), filler, reserved word; host byte order */
    unsigned char rec[12] = {0};
    uint16_t slot16 = (uint16_t)(slot & 0xffff);
    memcpy(rec + 4, &slot16, sizeof slot16);

    char dir[4096], path[4096], tmp[4096 + 32];
    if (dodarir_root_path(DODARIR_HACONFIG_DIR, dir, sizeof dir) != 0 ||
        dodarir_root_path(DODARIR_HACONFIG_PATH, path, sizeof path) != 0)
        return -2;
    /* 0755, not world-writable: nobody else may replace the record */
    (void)sysfile_mkdir(dir, 0755);
    (void)sysfile_remove_entries(dir, is_haconfig_temporary, nullptr);

    int n = snprintf(tmp, sizeof tmp, "%s/" HACONFIG_TMP_PREFIX "XXXXXX", dir);
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -2;
    int fd = sysfile_create_unique(tmp, 0666);
    if (fd < 0)
        return -2;
    rc = sysfile_write(fd, rec, sizeof rec) == 0 && sysfile_sync(fd) == 0 ? 0 : -1;
    if (sysfile_close(fd) != 0)
        rc = -1;
    if (rc == 0 && sysfile_rename(tmp, path) != 0)
        rc = -1;
    if (rc != 0)
        (void)sysfile_unlink(tmp);
    return rc;
}

/* The event loop holds delivery_lock while it delivers one record or makes
 * its pass. The end of the process sets delivery_stopped and takes the lock,
 * so that no record is half delivered when the loss is counted and none is
 * delivered after: the loop then takes no further record but counts it
 * (cfg_pending for a rewrite), and stops. */
static dodarir_mutex delivery_lock;
static std::atomic<bool> delivery_stopped{false};
static bool cfg_pending GUARDED_BY(delivery_lock);

/* How long the end of the process waits for the intake socket's last
 * datagrams to reach the queue, and for the record being delivered. */
#define DODARIR_EXIT_INTAKE_MS 500
#define DODARIR_EXIT_DELIVERY_MS 1000

/* Set by the wind-down: the time (dodarir_now_ms) by which the process is
 * to end, so that the exit handler's wait for the record being delivered
 * stays within it. */
static std::atomic<bool> exit_by_set{false};
static std::atomic<uint32_t> exit_by_ms{0};
#define DODARIR_EXIT_WAIT_MIN_MS 20

/* How long the end of the process waits for the record being delivered: up
 * to DODARIR_EXIT_DELIVERY_MS, and after SIGTERM or SIGINT no later than the
 * end of the wind-down's bound (at least DODARIR_EXIT_WAIT_MIN_MS). */
static uint32_t dodarir_exit_wait_ms(void)
{
    if (!exit_by_set.load())
        return DODARIR_EXIT_DELIVERY_MS;
    int32_t left = (int32_t)(exit_by_ms.load() - dodarir_now_ms());
    if (left < DODARIR_EXIT_WAIT_MIN_MS)
        return DODARIR_EXIT_WAIT_MIN_MS;
    return left < DODARIR_EXIT_DELIVERY_MS ? (uint32_t)left : DODARIR_EXIT_DELIVERY_MS;
}

/* Takes m out of delivery at the end of the process: its loss is counted. */
static void dodarir_count_lost(qmsg *m) REQUIRES(delivery_lock)
{
    if (m->kind == QMSG_LOG && m->msg != nullptr) {
        dodarir_intake_count_lost(m->msg);
        dodarir_release_copy(m->msg);
    } else if (m->kind == QMSG_DELIMITERS || m->kind == QMSG_FILTER || m->kind == QMSG_FACILITY) {
        cfg_pending = true;
    }
}

/* What the end of the process would lose unreported goes to the flash log:
 * the intake socket is shut first (what it holds still reaches the queue, or
 * is counted when that takes too long),
 * then delivery stops, and the drops not yet reported, the records still on
 * the queue and the refusals of the subscription's filter are written as
 * notices. A settings change still on the queue is written to the file. */
static void dodarir_report_loss(void) NO_THREAD_SAFETY_ANALYSIS
{
    /* What the socket still holds past the bound is taken off it and
     * counted: the senders were told it was sent. */
    if (raslogm_ioss_shutdown(subscription, DODARIR_EXIT_INTAKE_MS) != 0)
        dropped_count.fetch_add((uint32_t)raslogm_ioss_abandon(subscription));
    /* A destination that hangs past the bound keeps the lock: the loss is
     * counted without it, and the settings file left to that record. */
    bool locked = false;
    uint32_t wait_ms = dodarir_exit_wait_ms();
    for (uint32_t start = dodarir_now_ms();;) {
        if ((locked = delivery_lock.try_lock()) || dodarir_now_ms() - start >= wait_ms)
            break;
        usleep(2000);
    }
    /* the record held up: counted, unless its flash-log step has it */
    if (!locked)
        dropped_count.fetch_add(dodarir_dispatch_abandon());
    qmsg m;
    while (dodarir_q != nullptr && msgQReceive(dodarir_q, &m, (int)sizeof m, 0) == 0)
        dodarir_count_lost(&m);
    if (locked && cfg_pending) {
        dodarir_change_taken();
        (void)dodarir_update_cfg();
    }
    dodarir_intake_report_exit(raslogm_ioss_refused(subscription));
    dodarir_cflog_report_exit();
    /* the lock stays held: nothing is delivered from here on */
}

/* Runs at every normal end of the process once start-up registered it:
 * tells the service manager STOPPING=1, kills a running trigger command's
 * process group (none outlives the daemon), reports what is lost to the
 * flash log, closes the system-module handle and the IPC library, removes the
 * intake socket's file and the pid file, ends with status 0.
 * _exit, after the console has had a bounded time to take what is pending:
 * exit() inside an exit handler is undefined. It may run on another thread
 * than the main one (a signal ends the process on the platform's exit
 * thread) while the main thread still writes to the SEEPROM log: the handle
 * is taken out of SysModHandle in one atomic step and closed from a local
 * copy. */
void dodarir_exit(int status, void *arg)
{
    (void)status;
    (void)arg;
    (void)swd_stopping();
    delivery_stopped.store(true);
    dodarir_support_stop();
    dodarir_report_loss();
    sysmod_handle_t none = nullptr;
    sysmod_handle_t h = __atomic_exchange_n(&SysModHandle, none, __ATOMIC_ACQ_REL);
    if (h != nullptr)
        sysModClose(&h);
    ipcExit();
    /* the sockets' files, then the pid file: a daemon that starts once the
     * lock is free finds neither left by this one */
    raslogm_ioss_unlink(subscription);
    pidfile_remove();
    (void)dodarir_console_flush(DODARIR_CONSOLE_EXIT_MS);
    (void)syserr_flush(DODARIR_CONSOLE_EXIT_MS);
    _exit(0);
}

/* True for the records that announce a changed setting (kinds 1, 2, 3). */
static bool is_rewrite(uint8_t kind)
{
    return kind == QMSG_DELIMITERS || kind == QMSG_FILTER || kind == QMSG_FACILITY;
}

/* Takes the rewrite records queued right behind one just received, so that
 * one rewrite carries every change they announce (the settings are in memory
 * before their record is sent). true when it took a record of another kind
 * into *m, which is then the next to handle: order with the log messages
 * holds. Never waits. */
static bool take_following_rewrites(qmsg *m)
{
    while (msgQReceive(dodarir_q, m, (int)sizeof *m, 0) == 0)
        if (!is_rewrite(m->kind))
            return true;
    return false;
}

/* The end of the process is under way on another thread: the event loop
 * waits for it there. */
[[noreturn]] static void dodarir_park(void)
{
    for (;;)
        pause();
}

/* The event loop's own rhythm: work that no record announces (the console
 * catching up, the probe of a syslog receiver that hung, loss that no message
 * has reported) runs at most every DODARIR_TICK_MS, and
 * the receive never waits longer than DODARIR_WAIT_MAX_MS, so that work is done within a second or
 * so also when no record comes. */
#define DODARIR_TICK_MS 250
#define DODARIR_WAIT_MAX_MS 1000

static void dodarir_tick(uint32_t now_ms)
{
    dodarir_console_drain();
    syserr_drain();
    dodarir_syslog_tick();
    dodarir_cflog_tick();
    dodarir_intake_tick(now_ms, raslogm_ioss_refused(subscription));
    dodarir_trigger_tick();
}

/* The wind-down after SIGTERM or SIGINT, on the platform's exit thread: no
 * new management request is read, the intake socket is shut (what it holds
 * still reaches the queue), and the event loop delivers what is queued until
 * DODARIR_DRAIN_MS after the signal; a destination that hangs is skipped
 * (the syslog guard takes what is left of the time, the exit handler kills a
 * trigger command). What the loop could not deliver is reported by the exit
 * handler, which runs when this returns. */
#define DODARIR_DRAIN_MS 2000
#define DODARIR_DRAIN_GRACE_MS 500 /* for the record under way when the time is up */

static std::atomic<bool> intake_closed{false}; /* the exit thread, once; the event loop */
static dodarir_mutex drain_lock;
static std::condition_variable drained_cv;
static bool drained GUARDED_BY(drain_lock); /* the event loop has stopped delivering */

static void dodarir_terminate(int signo)
{
    (void)signo;
    uint32_t start = dodarir_now_ms();
    exit_by_ms.store(start + DODARIR_DRAIN_MS + DODARIR_DRAIN_GRACE_MS);
    exit_by_set.store(true);
    dodarir_drain_begin(start + DODARIR_DRAIN_MS);
    dodarir_syslog_wind_down(); /* a call hung since before the signal */
    (void)giot_stop(dispatcher, service);
    (void)raslogm_ioss_shutdown(subscription, DODARIR_DRAIN_MS);
    intake_closed.store(true);
    qmsg wake;
    memset(&wake, 0, sizeof wake);
    wake.kind = QMSG_WAKE;
    (void)mqWrite(dodarir_q, &wake); /* a full queue keeps the loop awake anyway */

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(DODARIR_DRAIN_MS + DODARIR_DRAIN_GRACE_MS -
                                              (int32_t)(dodarir_now_ms() - start));
    dodarir_unique_lock hold(drain_lock);
    while (!drained)
        if (hold.wait_until(drained_cv, deadline) == std::cv_status::timeout)
            break;
}

/* The event loop; never returns.
 *   kind 0        deliver msg (dodarir_process_msg), then give it back
 *                 (dodarir_release_copy); null: skip
 *   kinds 1, 2, 3 rewrite the settings file (dodarir_update_cfg), once for a
 *                 run of them that follow one another in the queue
 *   other kinds   nothing
 * Registers with the watchdog once the loop has run more than 60 whole
 * seconds (a clock set back restarts the wait) and refreshes it on both sides
 * of every receive, whose time-out is the refresh period (at most
 * DODARIR_WAIT_MAX_MS). */
void dodarir_main_loop(void)
{
    /* A failed clock read leaves the reference unset (tried again next
     * round) or skips this round's test: it never counts time not seen. */
    struct timeval ref, now;
    bool have_ref = gettimeofday(&ref, nullptr) == 0;
    dodarir_syslog_guard_start();
    uint32_t last_tick = dodarir_now_ms();

    qmsg m;
    bool held = false; /* m holds a record taken behind a rewrite, not yet handled */
    for (;;) {
        if (!swd_registered) {
            if (!have_ref) {
                have_ref = gettimeofday(&ref, nullptr) == 0;
            } else if (gettimeofday(&now, nullptr) == 0) {
                if (now.tv_sec - ref.tv_sec > 60) {
                    if (swd_register("dodarir", 0, 0, 0, 0, 0) != -1)
                        swd_registered = 1;
                    else
                        have_ref = gettimeofday(&ref, nullptr) == 0;
                } else if (now.tv_sec < ref.tv_sec) {
                    have_ref = gettimeofday(&ref, nullptr) == 0;
                }
            }
        }

        uint32_t tick_now = dodarir_now_ms();
        if (tick_now - last_tick >= DODARIR_TICK_MS) {
            last_tick = tick_now;
            dodarir_lock hold(delivery_lock);
            if (!delivery_stopped.load())
                dodarir_tick(tick_now);
        }

        /* Winding down, nothing more comes in: what is queued is delivered
         * until the queue is empty or the time is up (a record already taken
         * off the queue is delivered still). */
        bool winding_down = intake_closed.load(std::memory_order_relaxed);
        if (winding_down && !held && dodarir_drain_left_ms() == 0)
            break;

        int32_t console_wait = dodarir_console_catch_up();
        int32_t wait = dodarir_swd_refresh();
        if (wait < 0 || wait > DODARIR_WAIT_MAX_MS)
            wait = DODARIR_WAIT_MAX_MS;
        if (console_wait >= 0 && console_wait < wait)
            wait = console_wait;
        if (dodarir_cflog_trim_pending() && wait > DODARIR_TICK_MS)
            wait = DODARIR_TICK_MS;
        if (!held) {
            int rc = msgQReceive(dodarir_q, &m, (int)sizeof m, winding_down ? 0 : wait);
            dodarir_swd_refresh();
            if (rc == 1 && winding_down)
                break;
            if (rc != 0) /* 1: time-out; negative: failed, nothing received */
                continue;
        }
        held = false;

        dodarir_lock hold(delivery_lock);
        if (delivery_stopped.load()) {
            /* the process is ending: what is left is counted, not delivered */
            dodarir_count_lost(&m);
            dodarir_park();
        }
        switch (m.kind) {
        case QMSG_LOG:
            if (m.msg != nullptr) {
                dodarir_process_msg(m.msg);
                dodarir_release_copy(m.msg);
            }
            break;
        case QMSG_DELIMITERS:
        case QMSG_FILTER:
        case QMSG_FACILITY:
            held = take_following_rewrites(&m);
            dodarir_change_taken(); /* after the last notice taken, before the snapshot */
            (void)dodarir_update_cfg();
            break;
        default:
            break;
        }
    }
    /* wound down: the exit handler reports what is left */
    {
        dodarir_lock hold(drain_lock);
        drained = true;
    }
    drained_cv.notify_all();
    dodarir_park();
}

/* Ends start-up when a step failed and the assertion facility, given the
 * step's report (made only then), says abandon: prints the step's diagnostic
 * and returns -1 from main. Report and diagnostic carry the caller's line. */
#define ABANDON_IF(failed, report, ...)                                                            \
    do {                                                                                           \
        if ((failed) && (report) == 0) {                                                           \
            DIAG(__VA_ARGS__);                                                                     \
            return -1;                                                                             \
        }                                                                                          \
    } while (0)

/* Takes the root's lock before either socket exists: with another daemon
 * on the root, one line naming its pid, and the status for it. 0 when taken. */
static int take_root_lock(void)
{
    pid_t holder = 0;
    char path[4096];
    int rc = pidfile_lock(&holder, path, sizeof path);
    if (rc == 0)
        return 0;
    if (rc == -1) {
        if (holder > 0)
            syserr_printf(
                "dodarir: another dodarir (pid %ld) runs on this root: \"%s\" is locked\n",
                (long)holder, path);
        else
            syserr_printf("dodarir: another dodarir runs on this root: \"%s\" is locked\n", path);
        return DODARIR_EXIT_LOCKED;
    }
    syserr_printf("dodarir: lock \"%s\": %s\n", path, strerror(errno));
    return -1;
}

/* The option parser's complaint about the option it just returned c for
 * (':' a missing argument, '?' an option it does not know), in its own
 * words. Start-up goes on. */
static void complain_about_option(int c, char **argv)
{
    const char *me = argv[0] != nullptr ? argv[0] : "dodarir";
    const char *word = optind > 0 ? argv[optind - 1] : "";
    int name_len = (int)strcspn(word, "=");
    bool is_long = strncmp(word, "--", 2) == 0;
    if (c == ':' && !is_long)
        syserr_printf("%s: option requires an argument -- '%c'\n", me, optopt);
    else if (c == ':')
        syserr_printf("%s: option '%.*s' requires an argument\n", me, name_len, word);
    else if (!is_long)
        syserr_printf("%s: invalid option -- '%c'\n", me, optopt);
    else if (optopt != 0)
        syserr_printf("%s: option '%.*s' doesn't allow an argument\n", me, name_len, word);
    else
        syserr_printf("%s: unrecognized option '%s'\n", me, word);
}

/* Descriptors the daemon needs of its own at most (standard ones, the pid
 * file, the sockets, the dispatcher's, the stores, a rewrite's temporary, a
 * trigger command's), and the management connections it must always be able
 * to take beside them. */
#define DODARIR_FDS_OWN 32
#define DODARIR_FDS_MANAGEMENT 16

/* Makes room for DODARIR_FDS_OWN + DODARIR_FDS_MANAGEMENT descriptors,
 * raising the soft RLIMIT_NOFILE towards the hard one when it is lower. 0;
 * -1 with one line naming the limit when even the hard limit leaves less:
 * a daemon that would start and then shed every management connection, or
 * fail to open a store, is refused at once instead. */
static int make_descriptor_room(void)
{
    const unsigned long need = DODARIR_FDS_OWN + DODARIR_FDS_MANAGEMENT;
    unsigned long long soft = 0, hard = 0;
    if (sysproc_fd_room(need, &soft, &hard) == 0)
        return 0;
    syserr_printf("dodarir: the descriptor limit (RLIMIT_NOFILE) is %llu, hard %llu: the daemon "
                  "needs %d of its own and %d for management connections, %lu in all\n",
                  soft, hard, DODARIR_FDS_OWN, DODARIR_FDS_MANAGEMENT, need);
    return -1;
}

/* Start-up in its fixed order (docs/startup.md), then the event loop. A
 * failure before the exit handler is registered ends with status 255 (-1),
 * after it with 0 (the handler's). */
int main(int argc, char **argv)
{
    int rc;

    syscon_std_fds();
#ifdef __GLIBC__
    /* One allocator arena for every thread: the copies a backlog takes from
     * the heap on the dispatcher thread are then returned to the system with
     * the rest once the queue drains (a thread's own arena keeps its top). */
    (void)mallopt(M_ARENA_MAX, 1);
#endif

    /* Console output and error lines that never wait on their reader; the
     * platform's signal handling; the command line, read before any
     * diagnostic is printed; the root's lock. */
    dodarir_console_start();
    syserr_open();
    (void)cvn_sigdefaults("dodarir");
    while (optind < argc) {
        int c = getopt_long(argc, argv, rldd_option, rldd_long_options, nullptr);
        if (c == -1)
            break;
        if (c == '?' || c == ':')
            complain_about_option(c, argv);
        if (c == 'l')
            dodarir_set_log_con((int)strtol(optarg, nullptr, 10));
        if (c == 'h') {
            fputs(usage_text, stdout);
            return 0;
        }
        if (c == 'V') {
            printf("dodarir %s\n", dodarir_version);
            return 0;
        }
    }
    if (make_descriptor_room() != 0)
        return -1;
    rc = take_root_lock();
    if (rc != 0)
        return rc;
    /* A pid file left behind names a daemon that ended without its exit
     * handler (killed, crashed): it and the newest flash-log record it left
     * are told once start-up is done. An end before the exit handler exists
     * removes the file too, so that only such an end is told. */
    (void)atexit(pidfile_remove);
    pid_t previous = pidfile_previous();
    uint64_t previous_seq = 0;
    bool previous_seq_known = previous > 0 && raslogm_cflog_newest(&previous_seq) == 0;

    /* The system-module service, then the start-up record, whose failure
     * does not stop start-up. */
    rc = sysModInit(&SysModHandle);
    ABANDON_IF(rc != 0 || SysModHandle == nullptr,
               DODARIR_ASSERT_VAL("((rc == 0) && (SysModHandle != NULL))", rc),
               "sysmod init error: %d\n", rc);
    rc = dodarir_write_haconfig();
    if (rc != 0)
        DIAG("write haconfig failed: %d\n", rc);

    /* The queue between the dispatcher thread and the event loop. */
    DIAG("mqCreate\n");
    dodarir_q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
    ABANDON_IF(dodarir_q == nullptr, DODARIR_ASSERT("dodarir_q != NULL"), "mqCreate dodarir_q\n");

    /* The dispatcher object, and the management service on it with its
     * callbacks (a failed registration ends the process with status 1). */
    rc = giot_create(&dispatcher);
    ABANDON_IF(rc != 0, DODARIR_ASSERT_VAL("(rc == 0)", rc), "giot_create: %d\n", rc);
    rc = ipc_ioss_create(&service, DODARIR_IPC_SERVICE, 0, DODARIR_IPC_MAX_REQUEST, 10);
    ABANDON_IF(rc != 0, DODARIR_ASSERT_VAL("(rc == 0)", rc), "ipc_ioss_create: %d\n", rc);
    rc = giot_register(dispatcher, service);
    ABANDON_IF(rc != 0, DODARIR_ASSERT_VAL("(rc == 0)", rc), "giot_register: %d\n", rc);
    DIAG("Starting dodarir ipc\n");
    dodarir_ipccb_register();

    /* The settings file (a missing one leaves the initial values), the
     * subscription filter, and the switch names marked to be fetched. */
    DIAG("get config\n");
    dodarir_cfg_remove_temporaries();
    (void)dodarir_get_cfg();
    {
        dodarir_lock hold(settings_lock);
        filter_table[DODARIR_DEST_SUBSCRIPTION] = raslog_filter_t{RASLOG_INFO, 0, -1};
        subscription_filter = filter_table[DODARIR_DEST_SUBSCRIPTION];
    }
    dodarir_switch_names_forget();

    /* The subscription to RAS log messages (abandoned without a message),
     * the catalogs and the overload notices' definitions from them, the
     * subscription on the dispatcher. */
    DIAG("Create raslog management ioss\n");
    rc = raslogm_ioss_create(&subscription, 0, &subscription_filter, dodarir_msg_cb, 1, "dodarir");
    if (rc != 0 && DODARIR_ASSERT_VAL("(rc == 0)", rc) == 0)
        return -1;
    dodarir_load_catalogs();
    dodarir_load_notice_defs();
    DIAG("register raslog management ioss\n");
    rc = giot_register(dispatcher, subscription);
    ABANDON_IF(rc != 0, DODARIR_ASSERT_VAL("(rc == 0)", rc), "giot_register: %d\n", rc);

    /* SIGHUP on the dispatcher too: it loads the catalogs and re-reads both
     * files there, as the reload requests do. Without it SIGHUP still does no harm. */
    if (cvn_sighup_ioss_create(&hangup, dodarir_reload_files) != 0 ||
        giot_register(dispatcher, hangup) != 0)
        DIAG("SIGHUP will not reload the files\n");

    /* The dispatcher thread: from here on callbacks run beside us. Then the
     * exit handler: every end from now on has status 0. */
    rc = wt_exec(giot_run, dispatcher);
    ABANDON_IF(rc != 0, DODARIR_ASSERT_VAL("(rc == 0)", rc), "wt_exec: %d\n", rc);
    on_exit(dodarir_exit, nullptr);

    /* The port log device; the system syslog daemon's configuration (its
     * failure closes the device again); the trigger file; the software
     * watchdog, with which the event loop registers later. */
    rc = portLogOpen();
    ABANDON_IF(rc < 0, DODARIR_ASSERT_VAL("(rc >= 0)", rc), " failed to open portlog device\n");
    rc = updateSyslogdConf(0);
    if (rc == -1 && DODARIR_ASSERT_VAL("(rc != -1)", -1) == 0) {
        DIAG(" failed to setup /etc/syslog.conf\n");
        portLogClose();
        return -1;
    }
    dodarir_trigger_adopt();
    (void)dodarir_support_init();
    /* The flash log open, its space taken, before the first record comes;
     * a log that cannot be opened now is tried again at the appends. */
    if (raslogm_open_log() != RASLOG_SUCCESS)
        DIAG("open flash log failed: %s\n", raslogm_append_log_failure());
    rc = swd_init("dodarir");
    ABANDON_IF(rc == -1, DODARIR_ASSERT_VAL("(rc != -1)", -1), "swd_init\n");

    if (previous > 0)
        dodarir_intake_report_unclean((long)previous, previous_seq_known,
                                      (unsigned long long)previous_seq);

    /* SIGTERM and SIGINT wind down first (dodarir_terminate). */
    cvn_on_terminate(dodarir_terminate);
    DIAG("Dodarir running\n");
    (void)swd_ready();
    dodarir_main_loop();
    return 0;
}
