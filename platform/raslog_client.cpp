/*
 * raslog_client.cpp - the sender side of the RAS log library: records built
 * from the catalog with typed arguments, and the blocking send to the intake
 * socket. Used by programs that log, the sender tool and the tests; any
 * thread (the sequence number is atomic). Never loses a message silently:
 * every failure to deliver is a result the caller sees.
 */
#include "raslog_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dodarir_wire.h"
#include "plat.h"
#include "raslog.h"
#include "unix_socket.h"

namespace raslog_client
{

Arg Arg::str(const std::string &v)
{
    Arg a;
    a.type = RASLOG_ARG_STR;
    a.s = v;
    return a;
}

Arg Arg::num(int32_t v)
{
    Arg a;
    a.type = RASLOG_ARG_INT;
    a.i = v;
    return a;
}

Arg Arg::dbl(double v)
{
    Arg a;
    a.type = RASLOG_ARG_DOUBLE;
    a.d = v;
    return a;
}

// Leaves *out untouched on any failure. The string case takes every text, the empty one included,
// while the number cases must consume the text to its end.
int parse_arg(int type, const char *text, Arg *out)
{
    if (text == nullptr || out == nullptr)
        return RLC_EARGTYPE;
    switch (type) {
    case RASLOG_ARG_STR:
        *out = Arg::str(text);
        return 0;
    case RASLOG_ARG_INT:
    case RASLOG_ARG_INT2: {
        // With "" strtoll converts nothing and leaves end at the NUL, so the test of *end below
        // would accept it as 0.
        if (*text == '\0')
            return RLC_EARGTYPE;
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(text, &end, 0);
        // Signed and unsigned 32-bit values share one range here: "0xffffffff" parses to
        // 4294967295 and is stored as -1, the same 32 bits that put_word later writes.
        if (errno != 0 || *end != '\0' || v < INT32_MIN || v > (long long)UINT32_MAX)
            return RLC_EARGTYPE;
        *out = Arg::num((int32_t)(uint32_t)v);
        // Arg::num sets RASLOG_ARG_INT, so the caller's integer code is put back.
        out->type = type;
        return 0;
    }
    case RASLOG_ARG_DOUBLE: {
        if (*text == '\0')
            return RLC_EARGTYPE;
        errno = 0;
        char *end = nullptr;
        double v = strtod(text, &end);
        // strtod also reports ERANGE on underflow, where the result is finite and still usable;
        // only an overflow to infinity is refused.
        if (*end != '\0' || (errno == ERANGE && std::isinf(v)))
            return RLC_EARGTYPE;
        *out = Arg::dbl(v);
        return 0;
    }
    default:
        return RLC_EARGTYPE;
    }
}

namespace
{

std::atomic<uint32_t> next_seq{1};

bool same_kind(int catalog_type, int arg_type)
{
    bool cat_int = catalog_type == RASLOG_ARG_INT || catalog_type == RASLOG_ARG_INT2;
    bool arg_int = arg_type == RASLOG_ARG_INT || arg_type == RASLOG_ARG_INT2;
    return cat_int ? arg_int : catalog_type == arg_type;
}

void put_word(raslog_msg_t *m, size_t off, uint32_t w)
{
    memcpy(m->arg_data + off, &w, sizeof w);
}

} // namespace

// Works on a local record and copies it to *out at the very end, so a failed build changes nothing
// for the caller.
int build(uint32_t id, const std::vector<Arg> &args, const Fields &fields, raslog_msg_t *out)
{
    if (out == nullptr)
        return RLC_EIO;
    const rlmc_def_t *def = rlmc_get_msg(msg_cat, id);
    if (def == nullptr)
        return RLC_EUNKNOWN;
    if ((int)args.size() != def->arg_count)
        return RLC_EARGCOUNT;

    raslog_msg_t m;
    // Slots that no argument fills, and the bytes after a string's NUL in its last slot, stay
    // zero.
    memset(&m, 0, sizeof m);
    size_t slot = 0; /* next free 4-byte slot */
    for (size_t i = 0; i < args.size(); ++i) {
        const Arg &a = args[i];
        // Two bits per argument, the first in the lowest: arg_types 0x9 gives code 1 for argument
        // 0 and code 2 for argument 1.
        int type = (int)((def->arg_types >> (2 * i)) & 3u);
        if (!same_kind(type, a.type))
            return RLC_EARGTYPE;
        // A string is measured up to its first NUL and rounded up to whole slots: "abc" needs 4
        // bytes, one slot; "abcd" needs 5, so two.
        size_t need = type == RASLOG_ARG_DOUBLE ? 2
                      : type == RASLOG_ARG_STR  ? (strlen(a.s.c_str()) + 1 + 3) / 4
                                                : 1;
        // Must come before any write to arg_data, as the copies below check no bounds. Filling the
        // area exactly is allowed.
        if ((slot + need) * 4 > RASLOG_ARG_DATA_LEN)
            return RLC_ETOOLONG;
        m.arg_map[i] = (uint8_t)slot;
        size_t off = slot * 4;
        if (type == RASLOG_ARG_STR) {
            memcpy(m.arg_data + off, a.s.c_str(), strlen(a.s.c_str()) + 1);
        } else if (type == RASLOG_ARG_DOUBLE) {
            uint64_t bits;
            memcpy(&bits, &a.d, sizeof bits);
            // 1.0 has the bits 0x3ff0000000000000, so the first slot gets 0x3ff00000 and the
            // second 0.
            put_word(&m, off, (uint32_t)(bits >> 32)); /* high-order word first */
            put_word(&m, off + 4, (uint32_t)bits);
        } else {
            put_word(&m, off, (uint32_t)a.i);
        }
        slot += need;
    }

    m.msg_def = *def;
    m.msg_id = id;
    m.sw_scope = fields.default_scope ? catalog_scope(id) : fields.sw_scope;
    m.sw_instance = fields.sw_instance;
    m.flags = fields.flags;
    m.errlog_oid = fields.errlog_oid;
    m.pid = (int32_t)getpid();
    /* Seconds since 1970 in 32 unsigned bits: good until 2106-02-07, when
     * they wrap (docs/message-line.md). Without a clock the stamp is 0. */
    struct timeval tv = {};
    if (gettimeofday(&tv, nullptr) != 0)
        tv = timeval{};
    m.tv_sec = (uint32_t)tv.tv_sec;
    m.tv_usec = (uint32_t)tv.tv_usec;
    m.rl_version = RASLOG_MSG_VERSION;
    // Taken after every check, so a refused record uses up no number. Relaxed order is enough
    // because only the counter itself is shared.
    m.seq = next_seq.fetch_add(1, std::memory_order_relaxed);
    *out = m;
    return 0;
}

Sender::Sender(int timeout_ms) : timeout_ms_(timeout_ms) {}

Sender::~Sender()
{
    if (fd_ >= 0)
        close(fd_);
}

int Sender::open()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    std::string path = plat::run_dir() + "/" RASLOG_SOCKET_NAME;
    struct sockaddr_un sa;
    if (!plat::unix_address(path, &sa))
        return RLC_ENOSOCKET;

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return RLC_EIO;
    // 1500 ms becomes 1 s and 500000 us. A negative timeout sets no limit, and a send may then
    // block indefinitely.
    if (timeout_ms_ >= 0) {
        struct timeval tv {
            timeout_ms_ / 1000, (timeout_ms_ % 1000) * 1000
        };
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        int err = errno; /* the sender reports why */
        close(fd);
        errno = err;
        return RLC_ENOSOCKET;
    }
    // Stored only once connected, so fd_ >= 0 means that a connect has succeeded.
    fd_ = fd;
    return 0;
}

int Sender::send_raw(const void *data, size_t len)
{
    /* One reconnect: a daemon that restarted has bound a new socket and the
     * old connection is refused. */
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0) {
            int rc = open();
            if (rc != 0)
                return rc;
        }
        ssize_t n;
        do {
            n = ::send(fd_, data, len, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n == (ssize_t)len)
            return 0;
        if (n >= 0)
            return RLC_EIO;
        // The send timeout shows up as EAGAIN. The socket stays open for the next send.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return RLC_ETIMEDOUT;
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT)
            return RLC_EIO;
        // close may overwrite errno, which the caller needs if this was the second attempt.
        int err = errno;
        close(fd_);
        fd_ = -1;
        errno = err;
    }
    return RLC_ENOSOCKET;
}

int Sender::send(const raslog_msg_t &msg)
{
    return send_raw(&msg, sizeof msg);
}

int log(uint32_t id, const std::vector<Arg> &args, const Fields &fields)
{
    raslog_msg_t m;
    int rc = build(id, args, fields, &m);
    if (rc != 0)
        return rc;
    // Reached only with a valid record, so bad arguments never touch the socket. Each call
    // connects anew and closes on return.
    Sender s;
    return s.send(m);
}

} // namespace raslog_client
