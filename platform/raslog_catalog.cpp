/*
 * raslog_catalog.cpp - the message catalog built from catalog.def, the
 * message-id conversions both ways, the destination names and the library
 * variables log_con and msg_cat. The table is constant after its first use and
 * safe to read from any thread; nothing here allocates after that.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dodarir_wire.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_client.h"

int log_con;

namespace
{

struct message_source {
    uint32_t id;
    const char *text_id;
    int32_t severity;
    uint32_t msg_class;
    int32_t scope;
    const char *types;
    const char *tmpl;
};

constexpr size_t const_len(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

constexpr bool types_ok(const char *t)
{
    size_t n = 0;
    for (; t[n] != '\0'; ++n)
        if (t[n] != 's' && t[n] != 'i' && t[n] != 'j' && t[n] != 'd')
            return false;
    return n <= RASLOG_MAX_ARGS;
}

/* Every line of the data file is checked when the platform is compiled. */
#define RLMC_MSG(id, text, sev, cls, scope, types, tmpl)                                           \
    static_assert(const_len(text) <= 9, "text id longer than 9 characters: " text);                \
    static_assert(const_len(tmpl) < RASLOG_TEMPLATE_LEN, "template too long: " text);              \
    static_assert((sev) >= RASLOG_CRITICAL && (sev) <= RASLOG_INFO, "bad severity: " text);        \
    static_assert((cls) >= 0 && (cls) <= 31, "class outside 0..31: " text);                        \
    static_assert((scope) == 0 || (scope) == 1, "scope is 0 or 1: " text);                         \
    static_assert(types_ok(types), "argument types are s, i, j, d, at most 16: " text);
#include "catalog.def"
#undef RLMC_MSG

const message_source sources[] = {
#define RLMC_MSG(id, text, sev, cls, scope, types, tmpl) {id, text, sev, cls, scope, types, tmpl},
#include "catalog.def"
#undef RLMC_MSG
};
constexpr int catalog_size = (int)(sizeof sources / sizeof sources[0]);

struct catalog_blocks {
    rlmc_def_t defs[catalog_size];
    int32_t scopes[catalog_size];
};

int type_code(char c)
{
    switch (c) {
    case 's':
        return RASLOG_ARG_STR;
    case 'i':
        return RASLOG_ARG_INT;
    case 'j':
        return RASLOG_ARG_INT2;
    default:
        return RASLOG_ARG_DOUBLE;
    }
}

/* The definition blocks, built once (thread-safe static initialisation). */
const catalog_blocks &catalog()
{
    static const catalog_blocks *cat = [] {
        static catalog_blocks c;
        memset(&c, 0, sizeof c);
        for (int i = 0; i < catalog_size; ++i) {
            const message_source &s = sources[i];
            rlmc_def_t &d = c.defs[i];
            d.msg_id = s.id;
            d.msg_class = s.msg_class;
            d.severity = s.severity;
            snprintf(d.text_id, sizeof d.text_id, "%s", s.text_id);
            snprintf(d.tmpl, sizeof d.tmpl, "%s", s.tmpl);
            int n = (int)strlen(s.types);
            for (int a = 0; a < n; ++a)
                d.arg_types |= (uint32_t)type_code(s.types[a]) << (2 * a);
            d.arg_count = n;
            c.scopes[i] = s.scope;
        }
        return &c;
    }();
    return *cat;
}

int index_of(uint32_t id)
{
    const catalog_blocks &c = catalog();
    for (int i = 0; i < catalog_size; ++i)
        if (c.defs[i].msg_id == id)
            return i;
    return -1;
}

/* The handle callers pass back to rlmc_get_msg; only its address matters. */
char catalog_handle;

/* Destination names, by destination number. */
raslog_dest_t destinations[DODARIR_DESTS] = {
    {0, "reserved"}, {1, "console"}, {2, "syslog"}, {3, "seeprom"}, {4, "cflog"},
};

} // namespace

void *msg_cat = &catalog_handle;

const rlmc_def_t *rlmc_get_msg(void *cat, uint32_t id)
{
    if (plat::fault("rlmc_get_msg"))
        return nullptr;
    if (cat != &catalog_handle)
        return nullptr;
    int i = index_of(id);
    return i < 0 ? nullptr : &catalog().defs[i];
}

/* A text id first, then a number in C syntax that must use the whole text and
 * fit 32 bits; either way the catalog must know the id. *id is written only on
 * success. */
int raslogm_find_msg_id(const char *text, uint32_t *id)
{
    if (plat::fault("raslogm_find_msg_id"))
        return -1;
    if (text == nullptr || id == nullptr || text[0] == '\0')
        return -1;
    const catalog_blocks &c = catalog();
    for (int i = 0; i < catalog_size; ++i) {
        if (strcmp(c.defs[i].text_id, text) == 0) {
            *id = c.defs[i].msg_id;
            return 0;
        }
    }
    /* strtoul skips blanks and accepts a sign: neither is an id */
    if (text[0] < '0' || text[0] > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xffffffffull)
        return -1;
    if (index_of((uint32_t)v) < 0)
        return -1;
    *id = (uint32_t)v;
    return 0;
}

int raslogm_find_msg_id_string(uint32_t id, char *buf)
{
    if (plat::fault("raslogm_find_msg_id_string"))
        return -1;
    if (buf == nullptr)
        return -1;
    int i = index_of(id);
    if (i < 0) {
        snprintf(buf, RASLOG_ID_STR_LEN, "0x%x", (unsigned)id);
        return -1;
    }
    snprintf(buf, RASLOG_ID_STR_LEN, "%s", catalog().defs[i].text_id);
    return 0;
}

int dodarir_get_destinations(raslog_dest_t **table)
{
    if (plat::fault("dodarir_get_destinations"))
        return -1;
    if (table == nullptr)
        return -1;
    *table = destinations;
    return 0;
}

namespace raslog_client
{

int catalog_count()
{
    return catalog_size;
}

const rlmc_def_t *catalog_at(int index)
{
    if (index < 0 || index >= catalog_size)
        return nullptr;
    return &catalog().defs[index];
}

int catalog_scope(uint32_t id)
{
    int i = index_of(id);
    return i < 0 ? -1 : catalog().scopes[i];
}

} // namespace raslog_client
