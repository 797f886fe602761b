/*
 * byte_order_test.cpp - files and records written by a processor of the other
 * byte order, met by the daemon binary and the sender tool: a flash log and a
 * SEEPROM ring are named as such by the tool and kept aside by the daemon,
 * which starts new ones; a record with a swapped version word on the intake
 * socket is counted and reported, never delivered. The other-order files are
 * the daemon's own, every number in them swapped.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "plat.h"
#include "raslog_client.h"

namespace
{

namespace rc = raslog_client;

const dtest::TempRoot &root()
{
    return dtest::process_root();
}

dtest::RunResult tool(const std::string &name, const std::vector<std::string> &args)
{
    return dtest::run(dtest::bin(name), args, root());
}

void swap4(std::string &b, size_t at)
{
    std::swap(b[at], b[at + 3]);
    std::swap(b[at + 1], b[at + 2]);
}
void swap8(std::string &b, size_t at)
{
    for (int i = 0; i < 4; ++i)
        std::swap(b[at + i], b[at + 7 - i]);
}
uint32_t crc_of(const std::string &b, size_t at, size_t len)
{
    return plat::crc32(b.data() + at, len);
}
void put4(std::string &b, size_t at, uint32_t v)
{
    memcpy(&b[at], &v, 4);
}

/* The flash log as the other processor would have written it: the header's
 * words, each slot's magic, sequence and record words swapped, checksums
 * taken again over the swapped bytes and stored swapped (docs/flash-log.md). */
std::string swap_flash_log(std::string b)
{
    for (size_t at = 8; at < 32; at += 4)
        swap4(b, at);
    put4(b, 24, __builtin_bswap32(crc_of(b, 0, 24)));
    for (size_t s = 32; s + 544 <= b.size(); s += 544) {
        if (b.compare(s, 4, std::string(4, '\0')) == 0)
            continue; /* never written */
        swap4(b, s);
        swap8(b, s + 8);
        for (size_t at = s + 16; at < s + 544; at += 4)
            swap4(b, at);
        put4(b, s + 4, __builtin_bswap32(crc_of(b, s + 8, 536)));
    }
    return b;
}

/* A SEEPROM ring likewise: magic, sequence, checksum (docs/seeprom.md). */
std::string swap_ring(std::string b)
{
    for (size_t s = 0; s + 272 <= b.size(); s += 272) {
        if (b.compare(s, 4, std::string(4, '\0')) == 0)
            continue;
        swap4(b, s);
        swap8(b, s + 8);
        put4(b, s + 4, __builtin_bswap32(crc_of(b, s + 8, 264)));
    }
    return b;
}

} // namespace

/* Both stores written by this daemon, then turned into the other byte order:
 * the tool refuses each with its reason; the next daemon keeps each aside,
 * unchanged, with one diagnostic, and writes the next messages to new ones. */
TEST(OtherByteOrder, StoresAreNamedByTheToolAndKeptAsideByTheDaemon)
{
    const std::string cflog = "var/log/dodarir/cflog", ring = "var/lib/dodarir/seeprom/00010000";
    const std::string other = rc::other_order_name();
    {
        dtest::Daemon d(root());
        ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
        for (const char *dest : {"seeprom", "cf"})
            ASSERT_EQ(tool("dodarir-ctl", {"set-filter", dest, "4", "0", "-1"}).status, 0);
        ASSERT_EQ(tool("dodarir-log", {"--oid", "0x10000", "DEMO-4", "written here"}).status, 0);
        ASSERT_TRUE(dtest::wait_until([&] {
            return tool("dodarir-log", {"cflog"}).out.find("written here") != std::string::npos;
        }));
        ASSERT_EQ(d.stop(), 0);
    }
    const std::string swapped_log = swap_flash_log(root().read(cflog));
    const std::string swapped_ring = swap_ring(root().read(ring));
    root().write(cflog, swapped_log);
    root().write(ring, swapped_ring);

    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"cflog"}, "the flash log \"" + root().file(cflog) + "\" was written by a " + other},
        {{"seeprom", "0x10000"},
         "the SEEPROM ring \"" + root().file(ring) + "\" of object " +
             "0x00010000 was written by a " + other},
    };
    for (const Case &c : cases) {
        dtest::RunResult r = tool("dodarir-log", c.args);
        EXPECT_NE(r.status, 0) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
    }

    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    for (const char *text : {"after one", "after two"})
        ASSERT_EQ(tool("dodarir-log", {"--oid", "0x10000", "DEMO-4", text}).status, 0);
    ASSERT_TRUE(dtest::wait_until(
        [&] { return tool("dodarir-log", {"cflog"}).out.find("after two") != std::string::npos; }));
    dtest::RunResult log = tool("dodarir-log", {"cflog"});
    EXPECT_EQ(dtest::count(log.out, "\n"), 2u) << log.out;
    dtest::RunResult seep = tool("dodarir-log", {"seeprom", "0x10000"});
    EXPECT_EQ(seep.status, 0) << seep.err;
    EXPECT_EQ(dtest::count(seep.out, "after "), 2u) << seep.out;
    EXPECT_EQ(seep.out.find("written here"), std::string::npos) << seep.out;

    const std::string kept = "." + other + "-1";
    EXPECT_EQ(root().read(cflog + kept), swapped_log) << "kept aside unchanged";
    EXPECT_EQ(root().read(ring + kept), swapped_ring) << "kept aside unchanged";
    std::string err = d.errors();
    EXPECT_EQ(dtest::count(err, "raslog: \"" + root().file(cflog) +
                                    "\" is a flash log of the other byte order (" + other +
                                    "); kept it as \"" + root().file(cflog + kept) +
                                    "\" and started a new one"),
              1u)
        << err;
    EXPECT_EQ(dtest::count(err, "hil: \"" + root().file(ring) +
                                    "\" is a SEEPROM ring of the other byte order (" + other +
                                    "); kept it as \"" + root().file(ring + kept) +
                                    "\" and started a new one"),
              1u)
        << err;
    EXPECT_EQ(d.stop(), 0);
}

/* A record whose version word reads swapped is discarded, counted and
 * reported, and the next record of this byte order is delivered. */
TEST(OtherByteOrder, IntakeRecordIsCountedAndNotDelivered)
{
    dtest::Daemon d(root());
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    ASSERT_EQ(tool("dodarir-ctl", {"set-filter", "console", "4", "0", "-1"}).status, 0);

    rc::Sender sender;
    raslog_msg_t m;
    ASSERT_EQ(rc::build(0x100004, {rc::Arg::str("swapped")}, {}, &m), 0);
    m.rl_version = __builtin_bswap32(m.rl_version);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(sender.send(m), 0);
    ASSERT_EQ(rc::build(0x100004, {rc::Arg::str("in order")}, {}, &m), 0);
    ASSERT_EQ(sender.send(m), 0);

    ASSERT_TRUE(d.wait_for_output("in order")) << d.output() << d.errors();
    EXPECT_EQ(d.output().find("swapped"), std::string::npos) << d.output();
    std::string err = d.errors();
    EXPECT_NE(err.find("raslog: discarded a record of the other byte order (version word "
                       "0x01000000; 2 discarded)"),
              std::string::npos)
        << err;
    EXPECT_EQ(dtest::count(err, "other byte order"), 2u) << err;
    EXPECT_EQ(d.stop(), 0);
}
