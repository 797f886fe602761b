/*
 * ppc32-sync8.c - the 64-bit compare-and-swap that the cross toolchain's
 * sanitizer runtimes call on 32-bit PowerPC, where the compiler's support
 * library does not provide it: done through libatomic. Linked into every
 * program of a sanitizer build for that target (CMakeLists.txt), nowhere else.
 */
#include <stdint.h>

uint64_t dodarir_sync_cas8(volatile void *p, uint64_t expect,
                           uint64_t desired) __asm__("__sync_val_compare_and_swap_8");

uint64_t dodarir_sync_cas8(volatile void *p, uint64_t expect, uint64_t desired)
{
    __atomic_compare_exchange_n((volatile uint64_t *)p, &expect, desired, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expect;
}
