/*
 * in_process_catalogs.cpp - linked into every test and benchmark binary:
 * before main, points the binary's own platform at the build tree's catalog
 * directory, unless the environment names another. A program the harness
 * starts in a TempRoot reads that root's copy instead (make_env takes the
 * variable away).
 */
#include <cstdlib>

namespace
{

[[maybe_unused]] const bool catalog_dir_set =
    setenv("DODARIR_CATALOG_DIR", DODARIR_BUILD_DIR "/catalog", 0) == 0;

} // namespace
