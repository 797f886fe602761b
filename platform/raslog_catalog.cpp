/*
 * raslog_catalog.cpp - the message catalogs loaded at run time from the
 * catalog directory (include/raslog_catalog.h), the lookups the daemon makes
 * through rlmc_get_msg and the message-id conversions both ways, the
 * destination names and the library variables log_con and msg_cat. Any
 * thread: loads are serialised by load_lock, lookups never wait for a load.
 *
 * A load parses every file with the catalog tool's own parser, builds a new
 * immutable table and swaps it in under table_lock; a lookup searches the
 * table in force under that lock and a walk holds a reference to the table
 * it walks, so a reload on the dispatcher thread never changes what the main
 * thread is searching.
 * The messages and modules themselves are interned: each distinct one is
 * made once and kept for the life of the process, so a definition pointer
 * handed out (rlmc_get_msg, rlmc_find) stays valid across every reload, and
 * memory grows only by what the files newly hold.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "dodarir_wire.h"
#include "plat.h"
#include "raslog.h"
#include "raslog_catalog.h"
#include "raslog_client.h"
#include "thread_safety.h"

int log_con;

namespace
{

/* A message as the table holds it: the public record and the strings it
 * points into. Never moved once made. */
struct msg_rec {
    rlmc_msg_t pub;
    std::string module, text, description, action;
    std::string arg_names[RASLOG_MAX_ARGS];
};

struct module_rec {
    rlmc_module_t pub;
    std::string name, description, path;
};

/* One load's result; immutable once published. */
struct table {
    std::vector<const module_rec *> modules; /* in load order */
    std::vector<const msg_rec *> in_order;   /* modules in load order, messages by number */
    std::vector<const msg_rec *> by_id;      /* sorted by id */
    std::vector<const msg_rec *> by_text;    /* sorted by text id */
};

/* The state below is made before main and never destroyed: when another
 * thread ends the process with exit(), a lookup still running on the main
 * thread must not meet destroyed statics. */
template <class T> using kept = std::map<std::string, std::unique_ptr<T>>;
dodarir_mutex &table_lock = *new dodarir_mutex;
std::shared_ptr<const table> &current GUARDED_BY(table_lock) = /* written by loads, read by all */
    *new std::shared_ptr<const table>;

dodarir_mutex &load_lock = *new dodarir_mutex; /* one load at a time; guards the interned records */
kept<msg_rec> &interned_msgs GUARDED_BY(load_lock) = *new kept<msg_rec>;
kept<module_rec> &interned_modules GUARDED_BY(load_lock) = *new kept<module_rec>;

/* The bytes that make a message distinct, as the key of its record. */
std::string msg_key(const rlmc_def_t &def, int32_t scope, const std::string &module,
                    const catalog_file::message &m)
{
    std::string k((const char *)&def, sizeof def);
    k += std::to_string(scope) + '\0' + module + '\0' + m.text + '\0' + m.description + '\0' +
         m.action;
    for (const catalog_file::argument &a : m.args)
        k += '\0' + a.name;
    return k;
}

const msg_rec *intern_msg(const catalog_file::module &mod, const catalog_file::message &m)
    REQUIRES(load_lock)
{
    rlmc_def_t def = catalog_file::definition(mod, m);
    std::string key = msg_key(def, m.scope, mod.name, m);
    std::unique_ptr<msg_rec> &slot = interned_msgs[key];
    if (!slot) {
        auto r = std::make_unique<msg_rec>();
        memset(&r->pub, 0, sizeof r->pub);
        r->module = mod.name;
        r->text = m.text;
        r->description = m.description;
        r->action = m.action;
        r->pub.def = def;
        r->pub.scope = m.scope;
        r->pub.module_number = mod.number;
        r->pub.module = r->module.c_str();
        r->pub.text = r->text.c_str();
        r->pub.description = r->description.c_str();
        r->pub.action = r->action.c_str();
        for (size_t a = 0; a < m.args.size() && a < RASLOG_MAX_ARGS; ++a) {
            r->arg_names[a] = m.args[a].name;
            r->pub.arg_names[a] = r->arg_names[a].c_str();
        }
        slot = std::move(r);
    }
    return slot.get();
}

const module_rec *intern_module(const catalog_file::module &mod, const std::string &path)
    REQUIRES(load_lock)
{
    std::string key = mod.name + '\0' + std::to_string(mod.number) + '\0' + mod.description + '\0' +
                      path + '\0' + std::to_string(mod.messages.size());
    std::unique_ptr<module_rec> &slot = interned_modules[key];
    if (!slot) {
        auto r = std::make_unique<module_rec>();
        r->name = mod.name;
        r->description = mod.description;
        r->path = path;
        r->pub.name = r->name.c_str();
        r->pub.number = mod.number;
        r->pub.description = r->description.c_str();
        r->pub.path = r->path.c_str();
        r->pub.count = (int32_t)mod.messages.size();
        slot = std::move(r);
    }
    return slot.get();
}

std::string catalog_dir()
{
    const char *env = getenv(RLMC_CATALOG_DIR_ENV);
    if (env != nullptr && env[0] != '\0')
        return env;
    return plat::path(RLMC_CATALOG_DIR);
}

void say(rlmc_report_fn report, void *ctx, const std::string &line)
{
    if (report != nullptr)
        report(ctx, line.c_str());
}

/* The whole of the regular file at path into *out; false with errno set. */
bool read_file(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL; /* a FIFO or a device would never end, or block */
    else if ((uint64_t)st.st_size > catalog_file::FILE_MAX)
        err = EFBIG;
    if (err != 0) {
        close(fd);
        errno = err;
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, (size_t)n);
        if (out->size() > catalog_file::FILE_MAX) {
            close(fd);
            errno = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

void publish(std::shared_ptr<const table> t) EXCLUDES(table_lock)
{
    std::shared_ptr<const table> old;
    {
        dodarir_lock g(table_lock);
        old = std::move(current);
        current = std::move(t);
    }
    /* the old table goes when its last reader lets it go, outside the lock */
}

/* One load (docs/catalog.md); with first_only, nothing when a table is in
 * force already (the first lookups of several threads load once). */
int load(rlmc_report_fn report, void *ctx, bool first_only) EXCLUDES(load_lock)
{
    dodarir_lock g(load_lock);
    if (first_only) {
        dodarir_lock t(table_lock);
        if (current)
            return 0;
    }
    std::string dir = catalog_dir();

    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        int err = errno;
        bool first;
        {
            dodarir_lock t(table_lock);
            first = current == nullptr;
        }
        say(report, ctx,
            "catalog directory \"" + dir + "\": " + strerror(err) +
                (first ? "; no message is known" : "; the catalogs in force stay"));
        if (first)
            publish(std::make_shared<const table>());
        return -1;
    }
    std::vector<std::string> names;
    const size_t suffix = strlen(RLMC_CATALOG_SUFFIX);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.' || n.size() <= suffix ||
            n.compare(n.size() - suffix, suffix, RLMC_CATALOG_SUFFIX) != 0)
            continue;
        names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());

    std::vector<const module_rec *> taken;
    std::map<std::string, const module_rec *> text_ids; /* of the files taken */
    auto t = std::make_shared<table>();
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        std::string text;
        if (!read_file(path, &text)) {
            say(report, ctx,
                path + ": " + (errno == EINVAL ? "not a regular file" : strerror(errno)) +
                    "; catalog refused");
            continue;
        }
        catalog_file::result r = catalog_file::parse(text);
        if (!r.ok()) {
            int errors = 0;
            for (const catalog_file::diagnostic &dg : r.diags) {
                if (dg.warning)
                    continue;
                ++errors;
                say(report, ctx, catalog_file::format(path, dg));
            }
            say(report, ctx,
                path + ": catalog refused: " + std::to_string(errors) + " error" +
                    (errors == 1 ? "" : "s") + " (dodarir-catalog check names them all)");
            continue;
        }
        const catalog_file::module &mod = r.mod;
        std::string clash;
        for (const module_rec *a : taken) {
            char num[16];
            snprintf(num, sizeof num, "0x%x", (unsigned)mod.number);
            if (a->pub.number == mod.number)
                clash = "module " + mod.name + " has the number " + num + " of module " + a->name +
                        " in " + a->path + ", loaded first";
            else if (a->name == mod.name)
                clash = "module " + mod.name + " is loaded already, from " + a->path;
            if (!clash.empty())
                break;
        }
        for (size_t i = 0; clash.empty() && i < mod.messages.size(); ++i) {
            auto it = text_ids.find(mod.messages[i].text_id);
            if (it != text_ids.end())
                clash = "line " + std::to_string(mod.messages[i].line) + ": text id " +
                        mod.messages[i].text_id + " is already a message of module " +
                        it->second->name + " in " + it->second->path + ", loaded first";
        }
        if (!clash.empty()) {
            say(report, ctx, path + ": catalog refused: " + clash);
            continue;
        }
        const module_rec *mr = intern_module(mod, path);
        taken.push_back(mr);
        t->modules.push_back(mr);
        std::vector<const msg_rec *> msgs;
        for (const catalog_file::message &m : mod.messages) {
            msgs.push_back(intern_msg(mod, m));
            text_ids[m.text_id] = mr;
        }
        std::sort(msgs.begin(), msgs.end(), [](const msg_rec *a, const msg_rec *b) {
            return a->pub.def.msg_id < b->pub.def.msg_id;
        });
        t->in_order.insert(t->in_order.end(), msgs.begin(), msgs.end());
    }
    t->by_id = t->in_order;
    std::sort(t->by_id.begin(), t->by_id.end(), [](const msg_rec *a, const msg_rec *b) {
        return a->pub.def.msg_id < b->pub.def.msg_id;
    });
    t->by_text = t->in_order;
    std::sort(t->by_text.begin(), t->by_text.end(), [](const msg_rec *a, const msg_rec *b) {
        return strcmp(a->pub.def.text_id, b->pub.def.text_id) < 0;
    });
    int loaded = (int)t->modules.size();
    publish(std::move(t));
    return loaded;
}

/* The table in force, held for a walk; the first call of a process loads
 * it. Never null. */
std::shared_ptr<const table> snapshot() EXCLUDES(table_lock, load_lock)
{
    {
        dodarir_lock g(table_lock);
        if (current)
            return current;
    }
    try {
        (void)load(nullptr, nullptr, true);
    } catch (...) { /* out of memory: an empty table below */
    }
    dodarir_lock g(table_lock);
    return current ? current : std::make_shared<const table>();
}

/* Runs look on the table in force with table_lock held, for a lookup that
 * only searches and returns an interned record: no reference is taken, so
 * lookups on many threads share nothing but the lock. */
template <class F> auto in_force(F look) EXCLUDES(table_lock, load_lock)
{
    {
        dodarir_lock g(table_lock);
        if (current)
            return look(*current);
    }
    std::shared_ptr<const table> t = snapshot(); /* the first lookup: a load */
    return look(*t);
}

const msg_rec *by_id(const table &t, uint32_t id)
{
    auto it = std::lower_bound(t.by_id.begin(), t.by_id.end(), id,
                               [](const msg_rec *m, uint32_t v) { return m->pub.def.msg_id < v; });
    return it != t.by_id.end() && (*it)->pub.def.msg_id == id ? *it : nullptr;
}

const msg_rec *by_text(const table &t, const char *text)
{
    auto it = std::lower_bound(
        t.by_text.begin(), t.by_text.end(), text,
        [](const msg_rec *m, const char *v) { return strcmp(m->pub.def.text_id, v) < 0; });
    return it != t.by_text.end() && strcmp((*it)->pub.def.text_id, text) == 0 ? *it : nullptr;
}

/* The handle callers pass back to rlmc_get_msg; only its address matters. */
char catalog_handle;

/* Destination names, by destination number. */
raslog_dest_t destinations[DODARIR_DESTS] = {
    {0, "reserved"}, {1, "console"}, {2, "syslog"}, {3, "seeprom"}, {4, "cflog"},
};

} // namespace

void *msg_cat = &catalog_handle;

int rlmc_catalog_load(rlmc_report_fn report, void *ctx)
{
    try {
        return load(report, ctx, false);
    } catch (...) { /* out of memory: the table in force stays */
        return -1;
    }
}

int rlmc_catalog_dir(char *buf, size_t len)
{
    if (buf == nullptr || len == 0)
        return -1;
    std::string d = catalog_dir();
    if (d.size() + 1 > len) {
        buf[0] = '\0';
        return -1;
    }
    memcpy(buf, d.c_str(), d.size() + 1);
    return 0;
}

const rlmc_msg_t *rlmc_find(uint32_t id)
{
    const msg_rec *m = in_force([id](const table &t) { return by_id(t, id); });
    return m == nullptr ? nullptr : &m->pub;
}

const rlmc_msg_t *rlmc_find_text(const char *text_id)
{
    if (text_id == nullptr)
        return nullptr;
    const msg_rec *m = in_force([text_id](const table &t) { return by_text(t, text_id); });
    return m == nullptr ? nullptr : &m->pub;
}

int rlmc_foreach_module(int (*fn)(void *ctx, const rlmc_module_t *m), void *ctx)
{
    if (fn == nullptr)
        return 0;
    std::shared_ptr<const table> t = snapshot();
    for (const module_rec *m : t->modules) {
        int r = fn(ctx, &m->pub);
        if (r != 0)
            return r;
    }
    return 0;
}

int rlmc_foreach_msg(int (*fn)(void *ctx, const rlmc_msg_t *m), void *ctx)
{
    if (fn == nullptr)
        return 0;
    std::shared_ptr<const table> t = snapshot();
    for (const msg_rec *m : t->in_order) {
        int r = fn(ctx, &m->pub);
        if (r != 0)
            return r;
    }
    return 0;
}

const rlmc_def_t *rlmc_get_msg(void *cat, uint32_t id)
{
    if (plat::fault("rlmc_get_msg"))
        return nullptr;
    if (cat != &catalog_handle)
        return nullptr;
    const rlmc_msg_t *m = rlmc_find(id);
    return m == nullptr ? nullptr : &m->def;
}

/* A text id first, then a number in C syntax that must use the whole text and
 * fit 32 bits; either way a loaded catalog must know the id. *id is written
 * only on success. */
int raslogm_find_msg_id(const char *text, uint32_t *id)
{
    if (plat::fault("raslogm_find_msg_id"))
        return -1;
    if (text == nullptr || id == nullptr || text[0] == '\0')
        return -1;
    if (const rlmc_msg_t *m = rlmc_find_text(text)) {
        *id = m->def.msg_id;
        return 0;
    }
    /* strtoul skips blanks and accepts a sign: neither is an id */
    if (text[0] < '0' || text[0] > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xffffffffull)
        return -1;
    if (rlmc_find((uint32_t)v) == nullptr)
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
    const rlmc_msg_t *m = rlmc_find(id);
    if (m == nullptr) {
        snprintf(buf, RASLOG_ID_STR_LEN, "0x%x", (unsigned)id);
        return -1;
    }
    snprintf(buf, RASLOG_ID_STR_LEN, "%s", m->def.text_id);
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

/* By index into the table in force: for the tools, which do not reload. */
int catalog_count()
{
    return (int)snapshot()->in_order.size();
}

const rlmc_def_t *catalog_at(int index)
{
    std::shared_ptr<const table> t = snapshot();
    if (index < 0 || index >= (int)t->in_order.size())
        return nullptr;
    return &t->in_order[(size_t)index]->pub.def;
}

int catalog_scope(uint32_t id)
{
    const rlmc_msg_t *m = rlmc_find(id);
    return m == nullptr ? -1 : m->scope;
}

} // namespace raslog_client
