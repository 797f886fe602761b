/*
 * fault_switch.cpp - the fault switch of the platform's test build
 * (plat.h, built with DODARIR_FAULTS): DODARIR_FAIL names the services that
 * fail and which of their calls. Only the test build of the platform and
 * the test daemon dodarir-faults link it; the shipped programs have no fault
 * switch at all. Any thread.
 */
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

#include "plat.h"
#include "thread_safety.h"

namespace plat
{

namespace
{

struct fault_rule {
    long first = 1;     /* first failing call, 1-based */
    bool onward = true; /* fail from first on (else only that call) */
    long calls = 0;
};

dodarir_mutex fault_mutex;
/* null until read */
std::map<std::string, fault_rule> *rules GUARDED_BY(fault_mutex) PT_GUARDED_BY(fault_mutex);

void load_rules() REQUIRES(fault_mutex)
{
    delete rules;
    rules = new std::map<std::string, fault_rule>();
    const char *e = getenv("DODARIR_FAIL");
    if (e == nullptr)
        return;
    for (std::string &item : split(e, ',')) {
        if (item.empty())
            continue;
        fault_rule r;
        size_t at = item.find('@');
        if (at != std::string::npos) {
            std::string n = item.substr(at + 1);
            r.onward = !n.empty() && n.back() == '+';
            if (r.onward)
                n.pop_back();
            r.first = strtol(n.c_str(), nullptr, 10);
            if (r.first < 1)
                r.first = 1;
            item.resize(at);
        }
        (*rules)[item] = r;
    }
}

} // namespace

/* 0 not read yet, 1 no rules, 2 rules: lets the services on hot paths (the
 * filter check, the formatter, the queue) skip the lock when nothing fails. */
std::atomic<int> fault_state{0};

bool fault(const char *name)
{
    if (fault_state.load(std::memory_order_acquire) == 1)
        return false;
    dodarir_lock hold(fault_mutex);
    if (rules == nullptr) {
        load_rules();
        fault_state.store(rules->empty() ? 1 : 2, std::memory_order_release);
    }
    if (rules->empty())
        return false;
    auto it = rules->find(name);
    if (it == rules->end())
        return false;
    fault_rule &r = it->second;
    long n = ++r.calls;
    return r.onward ? n >= r.first : n == r.first;
}

void fault_reset()
{
    dodarir_lock hold(fault_mutex);
    load_rules();
    fault_state.store(rules->empty() ? 1 : 2, std::memory_order_release);
}

} // namespace plat
