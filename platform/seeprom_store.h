/*
 * seeprom_store.h - the operator's view of the SEEPROM error-log store: the
 * object table and each object's ring of 256-byte records under
 * <root>/var/lib/dodarir/seeprom/. For the tools; not used by the daemon.
 */
#ifndef DODARIR_PLATFORM_SEEPROM_STORE_H
#define DODARIR_PLATFORM_SEEPROM_STORE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace seeprom_store
{

/* Prints the object table (oid, container, SEEPROM or not) on out. 0 or -1. */
int list_objects(FILE *out);

/* Prints the records of oid's ring, oldest first, one text per line. 0, -1 on
 * an unknown object or one without a SEEPROM, -2 with errno set when its ring
 * file cannot be read, SEEPROM_OTHER_ORDER (printing nothing) when the ring
 * was written by a processor of the other byte order. */
constexpr int SEEPROM_OTHER_ORDER = -3;
int show(uint32_t oid, FILE *out);

/* The path of oid's ring file under the root. */
std::string ring_file(uint32_t oid);

} // namespace seeprom_store

#endif
