/*
 * ipccb_fuzz.cpp - libFuzzer target: dodarir_ipccb with an arbitrary function
 * type, delivered length and payload, the request in a heap block of exactly
 * the delivered length, so that the address sanitizer stops any read past the
 * delivered bytes. Afterwards the delimiters and switch names must still be
 * NUL-terminated inside their fields.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "diag.h"
#include "dispatch.h"
#include "dodarir.h"
#include "fuzz/fuzz_root.h"
#include "management.h"
#include "msgq.h"
#include "queue.h"

namespace
{

void init()
{
    (void)fuzz_root();
    /* a real queue, drained after each input, so set paths reach their notice */
    dodarir_q = msgQCreate(DODARIR_Q_DEPTH, (int)sizeof(qmsg), 0, "dodarir_q");
}

} // namespace

/* Input: selector byte (type = selector % 12, or, from 0xf0 on, the next four
 * bytes as the type), one byte that shortens the delivered length, payload. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (init(), true);
    (void)ready;
    if (size < 2)
        return 0;
    uint32_t type = data[0] % 12;
    size_t used = 2;
    if (data[0] >= 0xf0 && size >= 6) {
        memcpy(&type, data + 2, 4);
        used = 6;
    }
    size_t cut = data[1];
    const uint8_t *payload = data + used;
    size_t psize = size - used;

    /* header, payload, 4 zero bytes; then the delivered length cut short */
    size_t full = psize + 8;
    size_t len = cut < 16 ? (full > cut ? full - cut : 0) : full;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[len ? len : 1]);
    uint8_t framed[8 + 4096];
    if (full > sizeof framed)
        return 0;
    memcpy(framed, &type, 4);
    memcpy(framed + 4, payload, psize);
    memset(framed + 4 + psize, 0, 4);
    memcpy(buf.get(), framed, len);

    dodarir_set_log_con(2);
    uint32_t ctx = type;
    (void)dodarir_ipccb((void *)0x1, 7, buf.get(), (int32_t)len, &ctx);
    dodarir_set_log_con(2);

    qmsg m;
    while (msgQReceive(dodarir_q, &m, (int)sizeof m, 0) == 0) {
    }
    dodarir_lock hold(settings_lock);
    if (memchr(delims.delim_begin, '\0', DODARIR_DELIM_LEN) == nullptr ||
        memchr(delims.delim_end, '\0', DODARIR_DELIM_LEN) == nullptr)
        abort();
    for (int i = 0; i < 3; i++)
        if (memchr(switch_names[i], '\0', RASLOG_SW_NAME_LEN) == nullptr)
            abort();
    return 0;
}
