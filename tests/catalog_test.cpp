/*
 * catalog_test.cpp - the catalog file's parser (every kind of bad input with
 * its exact line, column and text; what a good file turns into) and the
 * run-time load of a catalog directory in-process: file order, clashes,
 * refusals, reloads and what a reload leaves valid.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "harness.h"
#include "raslog.h"
#include "raslog_catalog.h"

namespace cf = catalog_file;

namespace
{

/* A good file to change one thing of. */
const std::string good = "module FAN 0x21\n"
                         "message 1 FAN-1\n"
                         "severity warning\n"
                         "class 3\n"
                         "scope chassis\n"
                         "arg tray int\n"
                         "template Tray {tray} is slow\n"
                         "description Slow.\n"
                         "action Check it.\n";

/* good with the first line that starts with key replaced by line ("" drops it). */
std::string with(const std::string &key, const std::string &line)
{
    std::string out;
    size_t pos = 0;
    bool done = false;
    // good must end in a newline. Then find meets one for every line, and pos lands on good.size()
    // to end the loop. Without it nl would be npos, nl + 1 would wrap to 0 and the loop would
    // start over forever.
    while (pos < good.size()) {
        size_t nl = good.find('\n', pos);
        std::string l = good.substr(pos, nl - pos);
        pos = nl + 1;
        // A plain prefix test, so a key need only be the field's first word: "arg" finds "arg tray
        // int". After the first hit, done lets later lines through untouched.
        if (!done && l.compare(0, key.size(), key) == 0) {
            done = true;
            if (!line.empty())
                out += line + "\n";
            continue;
        }
        out += l + "\n";
    }
    return out;
}

// Each finding as one line of text, in the order the parser gives them. The name "f" stands for
// the file, so what is expected can be written as f:LINE:COLUMN without a real path.
std::vector<std::string> findings(const std::string &text)
{
    std::vector<std::string> out;
    // The loop binds to a data member of the temporary result, which keeps that whole result alive
    // until the loop ends. A function returning a reference in its place would not do so before
    // C++23.
    for (const cf::diagnostic &d : cf::parse(text).diags)
        out.push_back(cf::format("f", d));
    return out;
}

// Puts a newline after each entry, the last included, so an expected text compared with this must
// end in one too; no findings give "".
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v)
        s += l + "\n";
    return s;
}

} // namespace

// One input gathers the less usual things a good file may hold: a byte order mark, CRLF line ends,
// comments in column 1 and indented, a hexadecimal message number, continued descriptions, and ten
// arguments so that a two-digit argument number occurs.
TEST(CatalogFile, GoodFileGivesItsDefinitions)
{
    // The first '#' may follow the last \xbf directly because it is not a hexadecimal digit. A
    // letter from a to f or a digit there would be taken into the escape.
    cf::result r = cf::parse("\xef\xbb\xbf# a comment\r\n"
                             "module FAN 0x21\r\n"
                             "description\n"
                             "    Fans.\n"
                             "\n"
                             "    Second paragraph.\n"
                             "\n"
                             "message 0x10 FAN-16\n"
                             "  # indented comment\n"
                             "severity critical\n"
                             "class 31\n"
                             "scope switch\n"
                             "arg a1 int\n"
                             "arg a2 int2\n"
                             "arg a3 double\n"
                             "arg a4 string\n"
                             "arg a5 int\n"
                             "arg a6 int\n"
                             "arg a7 int\n"
                             "arg a8 int\n"
                             "arg a9 int\n"
                             "arg a10 int\n"
                             "template {a10}{a1} 100% {{x}} {a9} {a2}{a3}{a4}{a5}{a6}{a7}{a8} \n"
                             "description one\n"
                             "   two\n"
                             "action act\n");
    ASSERT_TRUE(r.ok()) << joined(findings(""));
    EXPECT_TRUE(r.diags.empty());
    EXPECT_EQ(r.mod.name, "FAN");
    EXPECT_EQ(r.mod.number, 0x21u);
    // In a description a blank line parts paragraphs and is kept as an empty line, while the blank
    // line before the message is dropped. A continued line within one paragraph is joined with a
    // single space, as "one two" shows for the message.
    EXPECT_EQ(r.mod.description, "Fans.\n\nSecond paragraph.");
    ASSERT_EQ(r.mod.messages.size(), 1u);
    const cf::message &m = r.mod.messages[0];
    EXPECT_EQ(m.description, "one two");
    rlmc_def_t d = cf::definition(r.mod, m);
    // The module number takes the upper 16 bits and the message number the lower 16: 0x21 and 0x10
    // give 0x210010. This is why both numbers are held to 1..65535.
    EXPECT_EQ(d.msg_id, 0x210010u);
    EXPECT_EQ(d.severity, RASLOG_CRITICAL);
    EXPECT_EQ(d.msg_class, 31u);
    EXPECT_STREQ(d.text_id, "FAN-16");
    // Names become positions: a1 is %1, but a10 is %{10}, since %10 could be read as %1 followed
    // by a 0. The text's own '%' is doubled, {{x}} comes down to {x}, and the blank at the end of
    // the template line is gone.
    EXPECT_STREQ(d.tmpl, "%{10}%1 100%% {x} %9 %2%3%4%5%6%7%8");
    EXPECT_EQ(d.arg_count, 10);
    // Two bits for each argument, the first in the lowest: string 0, int 1, int2 2, double 3. So
    // a1 to a4 fill bits 0 to 7, and the six ints a5 to a10 are six times 01, which is 0x555,
    // shifted up by 8.
    EXPECT_EQ(d.arg_types, 0x1u | 0x2u << 2 | 0x3u << 4 | 0x0u << 6 | 0x555u << 8);
    EXPECT_EQ(m.scope, 1);
    EXPECT_EQ(cf::c_name("FAN-16"), "FAN_16");
}

/* Each bad input, with exactly what is said about it (beside what follows
 * from it, such as a field missing when its line could not be read). */
TEST(CatalogFile, EveryBadInputIsNamedAtItsLineAndColumn)
{
    const std::string a17 = [] {
        std::string s;
        for (int i = 1; i <= 17; ++i)
            s += "arg v" + std::to_string(i) + " int\n";
        return s;
    }();
    struct Case {
        std::string text;
        std::string said; /* one of its findings, whole */
    } cases[] = {
        {"", "f:1:1: error: no module line; the file starts with: module NAME NUMBER"},
        {"module FAN 1\n", "f:1:1: error: no message; a catalog holds at least one"},
        {with("module", "module fan 1"),
         "f:1:8: error: module name 'fan': upper-case letters and digits, starting with a letter"},
        {with("module", "module FANCONTROL 1"),
         "f:1:8: error: module name 'FANCONTROL' is 10 characters; at most 8"},
        {with("module", "module FAN 0"),
         "f:1:12: error: module number 0 is outside 1..65535 (0x1..0xffff)"},
        {with("module", "module FAN 0x10000"),
         "f:1:12: error: module number 0x10000 is outside 1..65535 (0x1..0xffff)"},
        {with("module", "module FAN 033"),
         "f:1:12: error: module number '033' is not a number: decimal (21) or hexadecimal "
         "(0x15), no leading zero"},
        {with("module", "module FAN"),
         "f:1:11: error: module needs its number after the name: module NAME NUMBER"},
        {with("module", "module FAN 1 2"), "f:1:14: error: unexpected '2' after the module number"},
        {with("module", "severity info"),
         "f:1:1: error: 'severity' before the module line; the file starts with: module NAME "
         "NUMBER"},
        {"module FAN 1\nmodule FAN 1\n" + good.substr(good.find('\n') + 1),
         "f:2:1: error: a second module line; a catalog file holds one module"},
        {"module FAN 1\nseverity info\n" + good.substr(good.find('\n') + 1),
         "f:2:1: error: 'severity' belongs to a message: no message line above it"},
        {"module FAN 1\nowner me\n" + good.substr(good.find('\n') + 1),
         "f:2:1: error: unknown field 'owner'; after the module line come description and "
         "message"},
        {with("message", "message 0 FAN-1"),
         "f:2:9: error: message number 0 is outside 1..65535 (0x1..0xffff)"},
        {with("message", "message x FAN-1"),
         "f:2:9: error: message number 'x' is not a number: decimal (3) or hexadecimal (0x3), no "
         "leading zero"},
        {with("message", "message 1"),
         "f:2:10: error: message needs its text id after the number: message NUMBER TEXT-ID"},
        {with("message", "message 1 fan-1"),
         "f:2:11: error: text id 'fan-1': upper-case letters, digits, '-' and '_', starting with "
         "a letter"},
        {with("message", "message 1 FANFAN-100"),
         "f:2:11: error: text id 'FANFAN-100' is 10 characters; at most 9, so that trigger lines "
         "can name it"},
        {with("message", "message 1 RASLOG-1"),
         "f:2:11: error: text id 'RASLOG-1': RASLOG and RLMC begin the library's own C names"},
        {with("message", "message 1 FAN-1 x"), "f:2:17: error: unexpected 'x' after the text id"},
        {good + "message 1 FAN-2\n",
         "f:10:9: error: message number 1 given twice (first at line 2)"},
        {good + "message 2 FAN-1\n", "f:10:11: error: text id FAN-1 given twice (first at line 2)"},
        {good + "message 2 FAN_1\n",
         "f:10:11: error: text id FAN_1 has the C name FAN_1 of the text id at line 2"},
        {with("severity", "sevrity warning"),
         "f:3:1: error: unknown field 'sevrity'; a message takes severity, class, scope, arg, "
         "template, description, action"},
        {with("severity", "severity WARNING"),
         "f:3:10: error: unknown severity 'WARNING': critical, error, warning or info"},
        {with("severity", "severity"), "f:3:9: error: severity needs a value"},
        {with("severity", "severity info extra"),
         "f:3:15: error: unexpected 'extra' after the severity"},
        {good + "severity info\n",
         "f:10:1: error: severity given twice for FAN-1 (first at line 3)"},
        {with("class", "class 32"), "f:4:7: error: class '32' is not a number from 0 to 31"},
        {with("class", "class 07"), "f:4:7: error: class '07' is not a number from 0 to 31"},
        {with("class", "class 0x1"), "f:4:7: error: class '0x1' is not a number from 0 to 31"},
        {with("scope", "scope both"), "f:5:7: error: unknown scope 'both': switch or chassis"},
        {with("arg", "arg Tray int"),
         "f:6:5: error: argument name 'Tray': lower-case letters, digits and '_', starting with a "
         "letter"},
        {with("arg", "arg int int"),
         "f:6:5: error: argument name 'int' is a word of C or C++; it names a parameter"},
        {with("arg", "arg class int"),
         "f:6:5: error: argument name 'class' is a word of C or C++; it names a parameter"},
        {with("arg", "arg raslog_x int"),
         "f:6:5: error: argument name 'raslog_x': names beginning raslog_ or ending _t are the "
         "library's and types'"},
        {with("arg", "arg size_t int"),
         "f:6:5: error: argument name 'size_t': names beginning raslog_ or ending _t are the "
         "library's and types'"},
        {with("arg", "arg " + std::string(32, 'a') + " int"),
         "f:6:5: error: argument name '" + std::string(32, 'a') + "' is 32 characters; at most 31"},
        {with("arg", "arg tray integer"),
         "f:6:10: error: unknown type 'integer': string, int, int2 or double"},
        {with("arg", "arg tray"), "f:6:9: error: arg needs a type after its name: arg NAME TYPE"},
        {with("arg", "arg tray int x"), "f:6:14: error: unexpected 'x' after the arg's type"},
        {with("arg", "arg tray int\narg tray double"),
         "f:7:5: error: argument tray given twice (first at line 6)"},
        {with("arg", a17.substr(0, a17.size() - 1)),
         "f:22:1: error: a message takes at most 16 arguments"},
        {with("template", "template Tray {tary} is slow"),
         "f:7:15: error: {tary} names no argument of FAN-1"},
        {with("template", "template Tray {tray is slow"),
         "f:7:15: error: '{' opens an argument name that no '}' closes"},
        {with("template", "template Tray {tray} is } slow"),
         "f:7:25: error: '}' closes no argument; write '}}' for a brace"},
        {with("template", "template Tray {} {tray}"),
         "f:7:15: error: '{}' names no argument; write '{{' for a brace"},
        {with("template", "template Tray\t{tray}"),
         "f:7:14: error: tab in the template; a message line holds no tabs"},
        {with("template", "template"), "f:7:9: error: template is empty"},
        {with("template", "template {tray}" + std::string(61, '%')),
         "f:7:10: error: template is 124 bytes as a record carries it (each '%' doubled, each "
         "argument %N or %{N}); at most 123"},
        {with("severity", ""), "f:2:11: error: FAN-1 has no severity"},
        {with("template", ""), "f:2:11: error: FAN-1 has no template"},
        {with("action", ""), "f:2:11: error: FAN-1 has no action"},
        {with("action", "action"), "f:9:1: error: action of FAN-1 is empty"},
        {with("template", "template Tray {tray} is slow\n  more"),
         "f:8:1: error: indented line after 'template': only a description or an action goes on "
         "over more lines"},
        {"  module FAN 1\n",
         "f:1:1: error: indented line before any field; fields start in column 1"},
        /* columns count characters: the bad byte is the fourth */
        {with("description", "description \xc3\xa9t\xc3\xa9 \xff"),
         "f:8:17: error: bytes that are not UTF-8"},
        {with("description", "description a\x01"),
         "f:8:14: error: control character 0x01; only tab and printable text"},
        {with("template", "template {tray} x\nmodule FAN 2"),
         "f:8:1: error: module line after a message; it comes first"},
        {with("message", "message 1 FAN-1\n\x7f"),
         "f:3:1: error: control character 0x7f; only tab and printable text"},
    };
    // Two cases worth working out. {tray} followed by 61 '%' is carried as %1 and 122 bytes, 124
    // in all and one over the limit. The \xff after "description \xc3\xa9t\xc3\xa9 " is the 19th
    // byte of its line but is reported at column 17, as each two-byte character counts once.
    for (const Case &c : cases) {
        std::vector<std::string> f = findings(c.text);
        EXPECT_NE(std::find(f.begin(), f.end(), c.said), f.end())
            << c.text << "\nwanted: " << c.said << "\nfound:\n"
            << joined(f);
        // Finding the text is not enough: the result must also count as failed, so that a caller
        // who looks at ok() alone refuses the file.
        EXPECT_FALSE(cf::parse(c.text).ok()) << c.text;
    }
    /* a text id of nine characters is one trigger lines can still name */
    EXPECT_TRUE(cf::parse(with("message", "message 1 FAN-10000")).ok());
}

/* One run names every error of a file, in line order; an argument the
 * template leaves out is only a warning. */
TEST(CatalogFile, ReportsEveryErrorAndWarnsOfUnusedArguments)
{
    std::string text = "module FAN 1\n"
                       "message 1 FAN-1\n"
                       "severity loud\n"
                       "class 99\n"
                       "scope chassis\n"
                       "template {x}\n"
                       "description d\n"
                       "action a\n"
                       "message 2 FAN-2\n"
                       "severity info\n"
                       "class 1\n"
                       "scope chassis\n"
                       "arg unused int\n"
                       "template no arguments named\n"
                       "description d\n"
                       "action a\n";
    // The whole output is compared, so order counts and nothing more may be said. In particular, a
    // severity or class with a bad value gives its one error and is not reported as missing as
    // well.
    EXPECT_EQ(joined(findings(text)),
              "f:3:10: error: unknown severity 'loud': critical, error, warning or info\n"
              "f:4:7: error: class '99' is not a number from 0 to 31\n"
              "f:6:10: error: {x} names no argument of FAN-1\n"
              "f:13:5: warning: argument unused of FAN-2 is not named in the template (a "
              "trigger still sees it as %1)\n");
    // Keeps just the second message, under a module line of its own, to show that a warning is
    // listed in diags yet leaves ok() true.
    std::string only_warning = text.substr(text.find("message 2"));
    only_warning = "module FAN 1\n" + only_warning;
    cf::result r = cf::parse(only_warning);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.diags.size(), 1u);
}

/* ---- the catalog directory at run time ---------------------------------------------- */

namespace
{

std::string fan(const std::string &name, const std::string &number, const std::string &id,
                const std::string &tmpl = "Fan {n}")
{
    return "module " + name + " " + number + "\nmessage 1 " + id +
           "\nseverity error\nclass 2\nscope switch\narg n int\ntemplate " + tmpl +
           "\ndescription d\naction a\n";
}

/* A catalog directory of the test's own, named by DODARIR_CATALOG_DIR for
 * the in-process loads; the build tree's directory named again at the end. */
class CatalogDir : public ::testing::Test
{
  protected:
    // The directory has to exist and the variable has to name it before a test's first load, since
    // the load finds its directory through the environment of this process.
    void SetUp() override
    {
        dir_ = root_.file("cat");
        mkdir(dir_.c_str(), 0755);
        // Copied into a string at once, because the pointer getenv returns may no longer be good
        // after the setenv that follows.
        saved_ = getenv("DODARIR_CATALOG_DIR") ? getenv("DODARIR_CATALOG_DIR") : "";
        setenv("DODARIR_CATALOG_DIR", dir_.c_str(), 1);
    }
    // The loaded table belongs to the process, not to the fixture. Without the load here, later
    // tests in this binary would go on seeing this test's modules. The variable is put back first
    // so that the load reads the former directory.
    void TearDown() override
    {
        setenv("DODARIR_CATALOG_DIR", saved_.c_str(), 1);
        (void)rlmc_catalog_load(nullptr, nullptr);
    }
    // Writes through the root under "cat/", the same directory that dir_ names by its full path.
    void put(const std::string &name, const std::string &text) { root_.write("cat/" + name, text); }
    /* a load, and what it said */
    std::string load(int *n = nullptr)
    {
        // The callback is a plain function pointer, so its lambda can capture nothing and gets the
        // string through ctx instead. Lines arrive without a newline; one is added to each, so a
        // load with nothing to say returns "".
        std::string said;
        int r = rlmc_catalog_load(
            [](void *ctx, const char *line) {
                *static_cast<std::string *>(ctx) += line + std::string("\n");
            },
            &said);
        if (n != nullptr)
            *n = r;
        return said;
    }
    std::string modules()
    {
        // Names in the order the table is walked, each followed by a space: "ANT BEE ". The
        // callback returns 0 to let the walk go on to the next module.
        std::string s;
        (void)rlmc_foreach_module(
            [](void *ctx, const rlmc_module_t *m) {
                *static_cast<std::string *>(ctx) += std::string(m->name) + " ";
                return 0;
            },
            &s);
        return s;
    }

    // Googletest makes a new fixture object for each test, so every test starts with an empty
    // catalog directory.
    dtest::TempRoot root_;
    std::string dir_, saved_;
};

} // namespace

/* Files load in the order of their names; a later file whose module number,
 * module name or a text id clashes with one loaded is refused whole, and
 * the first stays. Other names are not catalogs. */
TEST_F(CatalogDir, LoadsInNameOrderAndRefusesClashes)
{
    // b is written before a, so that loading in the order of creation would not pass for loading
    // in the order of names.
    put("b.catalog", fan("BEE", "0x22", "BEE-1"));
    put("a.catalog", fan("ANT", "0x21", "ANT-1"));
    put("c.catalog", fan("CAT", "0x21", "CAT-1"));          /* ANT's number */
    put("d.catalog", fan("ANT", "0x23", "DOG-1"));          /* ANT's name */
    put("e.catalog", fan("EMU", "0x24", "BEE-1"));          /* BEE's text id */
    put("f.catalog", "module FLY 0x25\nmessage 1 FLY-1\n"); /* does not parse */
    put("g.catalog.dpkg-old", fan("GNU", "0x26", "GNU-1"));
    put(".h.catalog", fan("HEN", "0x27", "HEN-1"));
    // A directory with a catalog's name is not passed over in silence like the two names above; it
    // is reported as not a regular file.
    mkdir((dir_ + "/i.catalog").c_str(), 0755);
    int n = 0;
    std::string said = load(&n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(modules(), "ANT BEE ");
    // Comparing all that was said also shows that g.catalog.dpkg-old and .h.catalog are skipped
    // without a word. FLY-1 has none of its six fields, which gives six errors and then the
    // refusal that counts them.
    EXPECT_EQ(said,
              dir_ +
                  "/c.catalog: catalog refused: module CAT has the number 0x21 of module ANT in " +
                  dir_ + "/a.catalog, loaded first\n" + dir_ +
                  "/d.catalog: catalog refused: module ANT is loaded already, from " + dir_ +
                  "/a.catalog\n" + dir_ +
                  "/e.catalog: catalog refused: line 2: text id BEE-1 is already a message of "
                  "module BEE in " +
                  dir_ + "/b.catalog, loaded first\n" + dir_ +
                  "/f.catalog:2:11: error: FLY-1 has no severity\n" + dir_ +
                  "/f.catalog:2:11: error: FLY-1 has no class\n" + dir_ +
                  "/f.catalog:2:11: error: FLY-1 has no scope\n" + dir_ +
                  "/f.catalog:2:11: error: FLY-1 has no template\n" + dir_ +
                  "/f.catalog:2:11: error: FLY-1 has no description\n" + dir_ +
                  "/f.catalog:2:11: error: FLY-1 has no action\n" + dir_ +
                  "/f.catalog: catalog refused: 6 errors (dodarir-catalog check names them all)\n" +
                  dir_ + "/i.catalog: not a regular file; catalog refused\n");
    uint32_t id = 0;
    EXPECT_EQ(raslogm_find_msg_id("ANT-1", &id), 0);
    EXPECT_EQ(id, 0x210001u);
    // CAT-1 would have had the same id as ANT-1, 0x210001, so only the lookup by text id can show
    // that nothing of the refused file got in.
    EXPECT_NE(raslogm_find_msg_id("CAT-1", &id), 0);
    EXPECT_NE(raslogm_find_msg_id("0x260001", &id), 0);
    // EMU's file defines BEE-1 as well; the message found must still be the one from BEE.
    const rlmc_msg_t *m = rlmc_find_text("BEE-1");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->module, "BEE");
    EXPECT_EQ(m->scope, 1);
    EXPECT_STREQ(m->arg_names[0], "n");
    // The message keeps the template in both forms: text as the catalog writes it, with names, and
    // def.tmpl with positions.
    EXPECT_STREQ(m->text, "Fan {n}");
    EXPECT_STREQ(m->def.tmpl, "Fan %1");
}

/* A reload replaces the table whole; a definition handed out before stays
 * valid and unchanged; a directory that cannot be read keeps the table. */
TEST_F(CatalogDir, ReloadReplacesTheTableAndKeepsWhatWasHandedOut)
{
    put("fan.catalog", fan("FAN", "0x21", "FAN-1", "Old {n}"));
    load();
    const rlmc_def_t *before = rlmc_get_msg(msg_cat, 0x210001);
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before->tmpl, "Old %1");

    put("fan.catalog", fan("FAN", "0x21", "FAN-1", "New {n}"));
    put("more.catalog", fan("MORE", "0x30", "MORE-1"));
    int n = 0;
    // An empty string means the load had no complaint; n counts the modules now loaded, the
    // replaced one and the new one.
    EXPECT_EQ(load(&n), "");
    EXPECT_EQ(n, 2);
    // Reads through the pointer taken before the reload. This holds only as long as a load does
    // not free or overwrite definitions already handed out.
    EXPECT_STREQ(before->tmpl, "Old %1"); /* still the block it was */
    const rlmc_def_t *after = rlmc_get_msg(msg_cat, 0x210001);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after->tmpl, "New %1");
    EXPECT_NE(rlmc_find(0x300001), nullptr);

    /* the same content again gives the same block */
    load();
    // Compares the pointers, not the contents: loading unchanged files must not make a second copy
    // of a definition.
    EXPECT_EQ(rlmc_get_msg(msg_cat, 0x210001), after);

    // Moving the directory away makes the next load fail to open it, while its files stay whole
    // for the steps after.
    std::string gone = dir_ + ".gone";
    ASSERT_EQ(rename(dir_.c_str(), gone.c_str()), 0);
    EXPECT_EQ(load(&n), "catalog directory \"" + dir_ +
                            "\": No such file or directory; the catalogs in force stay\n");
    // -1 tells a load that failed from one that found no catalogs. The modules listed next are
    // those of the load before.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(modules(), "FAN MORE ");
    // The directory must be back under its name before the unlink and the load below, which both
    // use dir_.
    ASSERT_EQ(rename(gone.c_str(), dir_.c_str()), 0);

    // A module whose file is gone leaves the table at the next load that can read the directory,
    // in contrast to the failed load above.
    unlink((dir_ + "/more.catalog").c_str());
    load();
    EXPECT_EQ(rlmc_find(0x300001), nullptr);
    char text[RASLOG_ID_STR_LEN];
    // An unknown id returns -1 but still fills the buffer, with the id itself in hexadecimal, so a
    // caller has something to show.
    EXPECT_EQ(raslogm_find_msg_id_string(0x300001, text), -1);
    EXPECT_STREQ(text, "0x300001");
}

/* Without DODARIR_CATALOG_DIR the directory is the root's. */
TEST_F(CatalogDir, TheDirectoryIsTheRootsUnlessNamed)
{
    char dir[4096];
    // While the variable is set, its value comes back as it is, with nothing of the root put
    // before it.
    ASSERT_EQ(rlmc_catalog_dir(dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), dir_);
    // Needs no undoing here, as TearDown sets the variable again.
    unsetenv("DODARIR_CATALOG_DIR");
    ASSERT_EQ(rlmc_catalog_dir(dir, sizeof dir), 0);
    /* the platform read DODARIR_ROOT at its first call: this binary's root */
    EXPECT_EQ(std::string(dir).substr(std::string(dir).size() - strlen(RLMC_CATALOG_DIR)),
              RLMC_CATALOG_DIR);
    // Four bytes cannot hold the path and its terminating null, and the call then fails instead of
    // returning a shortened path.
    EXPECT_EQ(rlmc_catalog_dir(dir, 4), -1);
}
