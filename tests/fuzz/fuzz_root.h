/*
 * fuzz_root.h - what the fuzz targets share: a temporary DODARIR_ROOT with
 * etc/ and etc/corvane/, on memory-backed storage where the machine has it
 * (/dev/shm: forcing a file to storage costs nothing there, so a target that
 * rewrites a store runs thousands of inputs a second), exported before the
 * first platform call reads it. It is removed at exit, and by a watcher
 * process when the run ends any other way (a crash, a time-out, a kill), so
 * no run leaves it behind. The message catalogs are the build tree's. DODARIR_FUZZ_TMPDIR names
 * another place for it. Standard output is thrown away (every diagnostic is still formatted).
 */
#ifndef DODARIR_TESTS_FUZZ_ROOT_H
#define DODARIR_TESTS_FUZZ_ROOT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

/* Starts the watcher: a process of its own session that waits for the end of
 * a pipe whose writing end only this process holds, then removes dir. */
inline void fuzz_root_watch(const std::string &dir)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        int null = open("/dev/null", O_RDWR);
        dup2(p[0], 0);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execl("/bin/sh", "sh", "-c", "cat >/dev/null; rm -rf -- \"$1\"", "sh", dir.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    close(p[0]); /* p[1] stays open, unused, for the life of the process */
}

/* The root's path, without a trailing '/'. */
inline const std::string &fuzz_root()
{
    static const std::string *dir = [] {
        struct stat st;
        const char *given = getenv("DODARIR_FUZZ_TMPDIR");
        std::string base = given != nullptr && *given != '\0' ? given
                           : stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
                                   access("/dev/shm", W_OK | X_OK) == 0
                               ? "/dev/shm"
                               : "/tmp";
        std::string tmpl = base + "/dodarir-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            abort();
        setenv("DODARIR_ROOT", tmpl.c_str(), 1);
        /* the message catalogs: the build tree's */
        setenv("DODARIR_CATALOG_DIR", DODARIR_BUILD_DIR "/catalog", 0);
        auto *d = new std::string(tmpl);
        fuzz_root_watch(*d);
        mkdir((*d + "/etc").c_str(), 0755);
        mkdir((*d + "/etc/corvane").c_str(), 0755);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzz_root(), ec);
        });
        if (freopen("/dev/null", "w", stdout) == nullptr)
            abort();
        return d;
    }();
    return *dir;
}

#endif
