/*
 * sysmod.cpp - the system-module service: handles for the daemon and the
 * control processor's slot, taken from DODARIR_CP_SLOT (default 1). Any
 * thread may call in; handles are checked against the set of open ones, so a
 * closed or wild handle fails instead of being dereferenced.
 */
#include "sysmod.h"

#include <cstdlib>
#include <set>

#include "plat.h"
#include "thread_safety.h"

struct sysmod {
    int slot_queries; /* how often the slot was asked for through this handle */
};

namespace
{

/* Never destroyed: a call may come in while the process runs its exit handlers. */
dodarir_mutex &sysmod_lock = *new dodarir_mutex;
std::set<sysmod *> &open_handles GUARDED_BY(sysmod_lock) = *new std::set<sysmod *>;

} // namespace

/* Opens a handle into *h. 0, or -1 (with *h untouched) for a null h, an
 * allocation failure or the fault switch. */
int sysModInit(sysmod_handle_t *h)
{
    if (plat::fault("sysModInit"))
        return -1;
    if (h == nullptr)
        return -1;
    try {
        sysmod *m = new sysmod{0};
        dodarir_lock hold(sysmod_lock);
        open_handles.insert(m);
        *h = m;
        return 0;
    } catch (...) {
        return -1;
    }
}

/* Closes *h and sets it to nullptr. 0, or -1 when *h is not an open handle. */
int sysModClose(sysmod_handle_t *h)
{
    if (plat::fault("sysModClose"))
        return -1;
    if (h == nullptr)
        return -1;
    dodarir_lock hold(sysmod_lock);
    auto it = open_handles.find(*h);
    if (it == open_handles.end())
        return -1;
    open_handles.erase(it);
    delete *h;
    *h = nullptr;
    return 0;
}

/* The slot into *slot: strtoul of DODARIR_CP_SLOT, or 1 when it is unset or
 * empty. Any 32-bit value is given as it stands (the caller keeps what it
 * needs). 0, or -1 for a bad handle or a null slot. */
int sysCtrlGetCpSlot(sysmod_handle_t h, uint32_t *slot)
{
    if (plat::fault("sysCtrlGetCpSlot"))
        return -1;
    if (slot == nullptr)
        return -1;
    {
        dodarir_lock hold(sysmod_lock);
        if (open_handles.find(h) == open_handles.end())
            return -1;
        h->slot_queries++;
    }
    const char *e = getenv("DODARIR_CP_SLOT");
    *slot = (e != nullptr && *e != '\0') ? (uint32_t)strtoul(e, nullptr, 10) : 1u;
    return 0;
}
