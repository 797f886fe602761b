/*
 * trigger_run.cpp - the running of a trigger command: "/bin/sh -c line" in a
 * process group of its own, waited for by the main thread within its time
 * limit while the software watchdog is kept refreshed, its group killed past
 * the limit, all through the platform's process service. The exit handler
 * calls dodarir_support_stop, on whichever thread ends the process.
 */
#include "trigger_run.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "diag.h"
#include "thread_safety.h"
#include "totals.h"
#include "watchdog.h"

#include "sysproc.h"

#define TRIGGER_LIMIT_ENV "DODARIR_TRIGGER_TIMEOUT_MS" /* a command's time limit, ms */
#define TRIGGER_LIMIT_DEFAULT_MS 60000

/* The command being waited for, for the exit handler: the process group of
 * its shell (the shell's pid), 0 when none runs; and whether commands may
 * still start. The main thread starts and reaps commands; the exit handler
 * may stop them from any thread. */
static dodarir_mutex run_lock;
static pid_t running_group GUARDED_BY(run_lock);
static bool commands_stopped GUARDED_BY(run_lock);

/* The groups of commands whose shell ended within its limit but left
 * processes behind (`cmd &`), for the exit handler to kill. Kept only once
 * the daemon adopts what its commands leave (dodarir_trigger_adopt): then
 * those processes are its children, which keep the group's number theirs
 * until they are reaped, and a group leaves the list under run_lock in the
 * same step as its last child is reaped, so the number killed is never
 * another group's. */
#define LEFT_GROUPS_MAX 64
static bool adopting GUARDED_BY(run_lock);
static pid_t left_groups[LEFT_GROUPS_MAX] GUARDED_BY(run_lock);
static int left_count GUARDED_BY(run_lock);

/* The time limit of one command: DODARIR_TRIGGER_TIMEOUT_MS when it is a
 * positive number of milliseconds, else 60 s. Read for every command. */
static int32_t command_limit_ms(void)
{
    const char *v = getenv(TRIGGER_LIMIT_ENV);
    if (v == nullptr || *v == '\0')
        return TRIGGER_LIMIT_DEFAULT_MS;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (errno != 0 || *end != '\0' || n <= 0)
        return TRIGGER_LIMIT_DEFAULT_MS;
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

static int64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until the shell pid has ended (left unreaped) or limit_ms have
 * passed, refreshing the software watchdog each time its period comes round
 * so that a long command never starves it. true when the shell ended. Main
 * thread. */
static bool wait_command(pid_t pid, int32_t limit_ms)
{
    int64_t now = mono_ms();
    const int64_t deadline = now + limit_ms;
    int64_t refreshed = now; /* the refresh just before the command */
    for (;;) {
        int64_t period = dodarir_swd_period();
        if (now - refreshed >= period) {
            period = dodarir_swd_refresh();
            refreshed = now;
        }
        int64_t wait = deadline - now;
        if (refreshed + period - now < wait)
            wait = refreshed + period - now;
        if (wait < 1)
            wait = 1;
        if (sysproc_wait_end(pid, (int)wait) != 0)
            return true;
        now = mono_ms();
        if (now >= deadline)
            return false;
    }
}

/* After the shell of group has ended within its limit and been reaped: the
 * group is kept for the exit handler when processes of it are left, or
 * killed at once when the exit handler has already run. Main thread. */
static void keep_left_group(pid_t group, const char *line)
{
    dodarir_lock hold(run_lock);
    if (!adopting || !sysproc_group_has_child(group))
        return;
    if (commands_stopped) {
        (void)sysproc_kill_group(group);
        return;
    }
    for (int i = 0; i < left_count; i++)
        if (left_groups[i] == group)
            return;
    if (left_count == LEFT_GROUPS_MAX) {
        DIAG("trigger cmd left processes behind, beyond %d such groups; they are not ended at "
             "exit: %s\n",
             LEFT_GROUPS_MAX, line);
        return;
    }
    left_groups[left_count++] = group;
}

/* Runs one command line through the shell and waits for it, within its time
 * limit; past the limit its whole process group is killed and one line says
 * so. The command's result is the operator's business. Main thread. */
void dodarir_trigger_run(const char *line)
{
    int32_t limit_ms = command_limit_ms();
    pid_t pid;
    {
        dodarir_lock hold(run_lock);
        if (commands_stopped)
            return; /* the process is ending */
        pid = sysproc_spawn_shell(line);
        if (pid < 0) {
            DIAG("trigger cmd not started: errno=%d\n", errno);
            return;
        }
        running_group = pid;
    }
    dodarir_total_add(total_triggers_run);
    bool ended = wait_command(pid, limit_ms);
    {
        dodarir_lock hold(run_lock);
        if (!ended)
            (void)sysproc_kill_group(pid);
        running_group = 0; /* from here on the exit handler leaves the group alone */
    }
    if (!ended) {
        dodarir_total_add(total_triggers_killed);
        DIAG("trigger cmd killed after its time limit of %d ms: %s\n", (int)limit_ms, line);
    }
    (void)sysproc_reap(pid);
    if (ended)
        keep_left_group(pid, line);
}

void dodarir_trigger_adopt(void)
{
    dodarir_lock hold(run_lock);
    if (sysproc_adopt_orphans() != 0) {
        DIAG("trigger cmds: cannot adopt what they leave behind (errno=%d); it is not ended at "
             "exit\n",
             errno);
        return;
    }
    adopting = true;
}

void dodarir_trigger_tick(void)
{
    dodarir_lock hold(run_lock);
    if (!adopting)
        return;
    (void)sysproc_reap_ended();
    int kept = 0;
    for (int i = 0; i < left_count; i++)
        if (sysproc_group_has_child(left_groups[i]))
            left_groups[kept++] = left_groups[i];
    left_count = kept;
}

/* Kills the process group of the command that runs now, if any, and every
 * group a command left processes in, and lets no further command start. A
 * group is only ever killed while its shell, or a process it left, is this
 * process's unreaped child, so its number still names it. */
void dodarir_support_stop(void)
{
    dodarir_lock hold(run_lock);
    commands_stopped = true;
    if (running_group > 0)
        (void)sysproc_kill_group(running_group);
    for (int i = 0; i < left_count; i++)
        (void)sysproc_kill_group(left_groups[i]);
    left_count = 0;
}
