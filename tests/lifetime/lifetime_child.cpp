/*
 * lifetime_child.cpp - harness_lifetime_child, the test binary that dies:
 * harness_test runs it to see that what it started ends with it. It makes
 * two temporary roots, starts the daemon in one (from its main thread, or
 * from a thread that ends before it does), reports both and the daemon's pid,
 * then ends without any destructor: SIGKILL or abort().
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "harness.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    auto *with_daemon = new dtest::TempRoot;
    auto *without = new dtest::TempRoot;
    auto *daemon = new dtest::Daemon(*with_daemon);
    bool up = false;
    if (mode == "thread") {
        std::thread([&] { up = daemon->start_running(); }).join();
        /* the thread that started it has ended; the daemon serves on */
        up = up && dtest::run(dtest::bin("dodarir-ctl"), {"status"}, *with_daemon).status == 0 &&
             daemon->running();
    } else {
        up = daemon->start_running();
    }
    if (!up)
        return 3;
    std::ofstream(argv[2]) << daemon->pid() << " " << with_daemon->path() << " " << without->path()
                           << "\n";
    if (mode == "abort")
        abort();
    raise(SIGKILL);
    return 4;
}
