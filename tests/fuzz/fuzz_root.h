/*
 * fuzz_root.h - what the fuzz targets share: a temporary DODARIR_ROOT with
 * etc/ and etc/corvane/, exported before the first platform call reads it and
 * removed at exit, and standard output thrown away (every diagnostic is still
 * formatted).
 */
#ifndef DODARIR_TESTS_FUZZ_ROOT_H
#define DODARIR_TESTS_FUZZ_ROOT_H

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

/* The root's path, without a trailing '/'. */
inline const std::string &fuzz_root()
{
    static const std::string *dir = [] {
        char tmpl[] = "/tmp/dodarir-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        setenv("DODARIR_ROOT", tmpl, 1);
        auto *d = new std::string(tmpl);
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
