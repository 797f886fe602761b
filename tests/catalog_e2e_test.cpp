/*
 * catalog_e2e_test.cpp - the daemon and the tools with catalogs of their own
 * roots: a catalog installed while the daemon runs is taken at SIGHUP, its
 * ids in trigger lines and in dodarir-log list, clashing and broken files
 * refused with their reasons on the console; a sender whose catalogs differ
 * from the daemon's gets its own text delivered, an id the daemon does not
 * know included; a record whose definition is garbage is still delivered
 * within its fields.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "harness.h"
#include "raslog_msg.h"

namespace
{

/* Console and flash log take every message. */
const char SETTINGS[] = "0 0 0 0\n1 4 0 -1\n2 0 0 0\n3 0 0 0\n4 4 0 -1\n5\n\n\n";

const char FAN[] = "module FAN 0x21\n"
                   "message 1 FAN-1\n"
                   "severity error\n"
                   "class 2\n"
                   "scope chassis\n"
                   "arg rpm int\n"
                   "template Fan at {rpm} RPM\n"
                   "description The fan is slow.\n"
                   "action Replace it.\n";

dtest::RunResult tool(const dtest::TempRoot &root, const std::string &name,
                      const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env = {})
{
    dtest::RunResult r = dtest::run(dtest::bin(name), args, root, env);
    EXPECT_EQ(r.status, 0) << name << " " << (args.empty() ? "" : args[0]) << ":\n"
                           << r.out << r.err;
    return r;
}

/* Sends DEMO-9 and waits until the console shows it: everything sent
 * before has been delivered. */
void gate(const dtest::TempRoot &root, const dtest::Daemon &d, const std::string &tag)
{
    tool(root, "dodarir-log", {"DEMO-9", tag});
    ASSERT_TRUE(d.wait_for_output("Demo gate: " + tag)) << d.output();
}

} // namespace

/* A team installs its catalog while the daemon runs: SIGHUP loads it, so a
 * trigger line naming its id loads too and fires; a file whose module
 * number is taken and a file that does not parse are refused, each with
 * why, and the catalogs loaded before them stay. */
TEST(CatalogE2E, ACatalogInstalledLaterIsTakenAtSighup)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", SETTINGS);
    root.write("etc/corvane/rastrigger.conf",
               "FAN-1 -1 [echo fan %1 >> " + root.file("fan.out") + "]\n");
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();
    EXPECT_NE(d.output().find("line=1 Invalid msg id=FAN-1"), std::string::npos) << d.output();

    std::string dir = root.file(dtest::CATALOG_DIR);
    root.write(std::string(dtest::CATALOG_DIR) + "/fan.catalog", FAN);
    root.write(std::string(dtest::CATALOG_DIR) + "/zz.catalog",
               "module ZZ 0x10\nmessage 1 ZZ-1\nseverity info\nclass 1\nscope chassis\n"
               "template zz\ndescription d\naction a\n");
    root.write(std::string(dtest::CATALOG_DIR) + "/broken.catalog", "module BRK 0x22\nclass 3\n");
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(d.wait_for_output("trigger entry = FAN-1 -1")) << d.output();
    std::string out = d.output();
    EXPECT_NE(out.find("dodarir: " + dir +
                       "/broken.catalog:2:1: error: 'class' belongs to a message: no message "
                       "line above it\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dodarir: " + dir + "/broken.catalog: catalog refused: 2 errors"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dodarir: " + dir +
                       "/zz.catalog: catalog refused: module ZZ has the number 0x10 of module "
                       "DEMO in " +
                       dir + "/demo.catalog, loaded first\n"),
              std::string::npos)
        << out;

    tool(root, "dodarir-log", {"FAN-1", "1200"});
    ASSERT_TRUE(d.wait_for_output("[FAN-1], ")) << d.output();
    EXPECT_NE(d.output().find(", ERROR, Fan at 1200 RPM\n"), std::string::npos) << d.output();
    ASSERT_TRUE(dtest::wait_until([&] { return root.read("fan.out") == "fan 1200\n"; }))
        << root.read("fan.out");
    gate(root, d, "after the fan");

    dtest::RunResult list = tool(root, "dodarir-log", {"list"});
    EXPECT_NE(list.out.find("FAN-1     0x00210001 ERROR    class 2  chassis args integer"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("DEMO-12 "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("LOGQ-5 "), std::string::npos) << list.out;
    EXPECT_NE(list.err.find("zz.catalog: catalog refused"), std::string::npos) << list.err;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
}

/* Senders with other catalogs than the daemon's, the tool with another
 * catalog directory and a program built with the typed calls of a newer
 * catalog: each line shows the sender's template and severity, and a message
 * the daemon's catalogs do not know, of a known module or of one the daemon
 * has never loaded, is delivered to the console and the flash log all the
 * same, with its text id, its severity and its arguments. */
TEST(CatalogE2E, TheLineIsTheSendersDefinition)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", SETTINGS);
    root.write("etc/corvane/rastrigger.conf",
               "DEMO-4 -1 [echo got %1 >> " + root.file("demo4.out") + "]\n");
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

    /* the sender's catalogs: DEMO with DEMO-4 reworded and a message more,
     * and a module the daemon's root has not */
    dtest::TempRoot other;
    std::string demo = other.read(std::string(dtest::CATALOG_DIR) + "/demo.catalog");
    size_t at = demo.find("template Demo information: {text}");
    ASSERT_NE(at, std::string::npos);
    demo.replace(at, strlen("template Demo information: {text}"),
                 "template The sender's own words: {text}");
    demo += "\nmessage 99 DEMO-99\nseverity warning\nclass 1\nscope switch\narg n int\n"
            "template Newer message {n}\ndescription d\naction a\n";
    other.write(std::string(dtest::CATALOG_DIR) + "/demo.catalog", demo);
    other.write(std::string(dtest::CATALOG_DIR) + "/extra.catalog",
                "module EXTRA 0x7e\nmessage 1 EXTRA-1\nseverity critical\nclass 4\n"
                "scope chassis\narg where string\narg volts double\n"
                "template Extra {where} at {volts} V\ndescription d\naction a\n");
    std::map<std::string, std::string> senders{
        {"DODARIR_CATALOG_DIR", other.file(dtest::CATALOG_DIR)}};

    tool(root, "dodarir-log", {"DEMO-4", "hi"}, senders);
    tool(root, "dodarir-log", {"DEMO-99", "7"}, senders);
    tool(root, "dodarir-log", {"EXTRA-1", "psu2", "11.5"}, senders);
    /* the daemon's own tool does not know them */
    EXPECT_EQ(dtest::run(dtest::bin("dodarir-log"), {"EXTRA-1", "x", "1"}, root).status, 3);
    /* a program built with the typed calls of a newer DEMO catalog */
    dtest::RunResult built =
        dtest::run(dtest::bin("tests/catalog_newer_sender"), {"compiled"}, root);
    EXPECT_EQ(built.status, 0) << built.err;
    gate(root, d, "after the senders");

    std::string out = d.output();
    EXPECT_NE(out.find("[DEMO-4], "), std::string::npos) << out;
    EXPECT_NE(out.find(", INFO, The sender's own words: hi\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", WARNING, Newer message 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[EXTRA-1], "), std::string::npos) << out;
    EXPECT_NE(out.find(", CRITICAL, Extra psu2 at 11.5 V\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", WARNING, Reworded by a newer sender: compiled\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[DEMO-13], "), std::string::npos) << out;
    EXPECT_NE(out.find(", CRITICAL, Newer message: slot 2 at 11.5 V\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", ERROR, Demo mixed: name eth1, port 3, code -7, value 0.25\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(dtest::wait_until([&] {
        return root.read("demo4.out") == "got hi\ngot compiled\n";
    })) << root.read("demo4.out");

    /* the flash log, read with the daemon's catalogs */
    dtest::RunResult cf = tool(root, "dodarir-log", {"cflog"});
    EXPECT_NE(cf.out.find("The sender's own words: hi"), std::string::npos) << cf.out;
    EXPECT_NE(cf.out.find("[DEMO-99], "), std::string::npos) << cf.out;
    EXPECT_NE(cf.out.find(", CRITICAL, Extra psu2 at 11.5 V"), std::string::npos) << cf.out;
    EXPECT_NE(cf.out.find("Newer message: slot 2 at 11.5 V"), std::string::npos) << cf.out;
    dtest::RunResult one = tool(root, "dodarir-log", {"cflog", "--id", "0x7e0001", "--json"});
    EXPECT_NE(one.out.find("\"text_id\":\"EXTRA-1\""), std::string::npos) << one.out;
    EXPECT_EQ(dtest::count(one.out, "\n"), 1u) << one.out;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
}

/* The definition a record carries is outside input: one whose text id and
 * template fill their fields without a NUL, with a count of arguments far
 * past 16, slots past the argument data and a class past 31, is delivered,
 * its line reads nothing past the fields, and a trigger on its id runs no
 * command with an argument it does not carry. */
TEST(CatalogE2E, AGarbageDefinitionIsReadWithinItsFields)
{
    dtest::TempRoot root;
    root.write("etc/raslog.conf", SETTINGS);
    root.write("etc/corvane/rastrigger.conf",
               "0x100009 -1 [echo %1 >> " + root.file("garbage.out") + "]\n");
    dtest::Daemon d(root);
    ASSERT_TRUE(d.start_running()) << d.output() << d.errors();

    raslog_msg_t m;
    memset(&m, 0, sizeof m);
    m.msg_id = 0x100009; /* DEMO-9 of the daemon's catalog: the trigger names it */
    m.sw_instance = -1;
    m.seq = 1;
    m.rl_version = RASLOG_MSG_VERSION;
    memset(m.msg_def.text_id, 'X', sizeof m.msg_def.text_id);
    memset(m.msg_def.tmpl, 'T', sizeof m.msg_def.tmpl);
    memcpy(m.msg_def.tmpl, "Raw %1 %9 ", 10);
    m.msg_def.severity = RASLOG_ERROR;
    m.msg_def.msg_class = 40;
    m.msg_def.arg_count = 1000;
    m.msg_def.arg_types = 0; /* every argument a string */
    memset(m.arg_map, 0xff, sizeof m.arg_map);
    memset(m.arg_data, 'a', sizeof m.arg_data); /* no NUL: a string runs to the end */
    ASSERT_TRUE(dtest::intake_send(root, &m, sizeof m));
    gate(root, d, "after the garbage");

    std::string out = d.output();
    std::string head = "[" + std::string(16, 'X') + "], 1, ";
    size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(", ERROR, Raw ? ? " + std::string(114, 'T')), std::string::npos) << line;
    /* its trigger finds no argument 1 inside the record and runs nothing;
     * the gate's runs */
    ASSERT_TRUE(dtest::wait_until([&] { return !root.read("garbage.out").empty(); }));
    EXPECT_EQ(root.read("garbage.out"), "after the garbage\n");
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.errors().find("Sanitizer"), std::string::npos) << d.errors();
}
