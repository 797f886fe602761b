/*
 * dodarir_version.h - the version the daemon and the tools print for
 * -V/--version: the project version and, when built from a git checkout, the
 * git description ("0.1.0 (git 66df9d6-dirty)"). Fixed at build time.
 */
#ifndef DODARIR_VERSION_H
#define DODARIR_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char dodarir_version[];

#ifdef __cplusplus
}
#endif

#endif
