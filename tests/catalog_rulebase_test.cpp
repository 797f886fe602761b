/*
 * catalog_rulebase_test.cpp - dodarir-catalog rulebase: the rules a
 * collector's mmnormalize parses a message's text with. A table of message
 * shapes (every argument type, strings in the middle and at the end, empty
 * ones, repeats, the template's own '%', '\' and braces) is turned into a
 * rulebase by the tool, and each case's text, as a line carries it, is parsed
 * by liblognorm's own lognormalizer: each argument must come back by its name
 * with the text the line shows, or the text must not parse at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace
{

const char LOGNORMALIZER[] = "/usr/bin/lognormalizer";

/* One shape: its catalog lines (after "message N ID"), a text as the line
 * shows it, and the arguments the rule gives back ("" for _types: none
 * expected), or parses=false. */
struct Case {
    const char *id;
    const char *fields; /* arg and template lines */
    const char *text;
    bool parses;
    std::map<std::string, std::string> args;
    const char *types;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> c = {
        /* no argument */
        {"FLT-1", "template Plain event\n", "Plain event", true, {}, ""},
        {"FLT-1", "", "Plain event and more", false, {}, ""},
        /* integers of both codes, signed, at their bounds */
        {"FLT-2",
         "arg code int2\narg slot int\ntemplate Code {code}, slot {slot}\n",
         "Code -2147483648, slot 2147483647",
         true,
         {{"code", "-2147483648"}, {"slot", "2147483647"}},
         "code:int2,slot:int"},
        /* an argument the record did not carry shows as '?': no parse */
        {"FLT-2", "", "Code ?, slot 1", false, {}, ""},
        /* a double in each form %g writes */
        {"FLT-3",
         "arg v double\ntemplate Reading {v} C\n",
         "Reading 21.5 C",
         true,
         {{"v", "21.5"}},
         "v:double"},
        {"FLT-3", "", "Reading -2 C", true, {{"v", "-2"}}, "v:double"},
        {"FLT-3", "", "Reading 1.5e+10 C", true, {{"v", "1.5e+10"}}, "v:double"},
        {"FLT-3", "", "Reading 2.5e-07 C", true, {{"v", "2.5e-07"}}, "v:double"},
        {"FLT-3", "", "Reading -inf C", true, {{"v", "-inf"}}, "v:double"},
        {"FLT-3", "", "Reading -nan C", true, {{"v", "-nan"}}, "v:double"},
        {"FLT-3", "", "Reading warm C", false, {}, ""},
        /* a string at the end takes the rest, empty too */
        {"FLT-4",
         "arg text string\ntemplate Note: {text}\n",
         "Note: a, b \"q\" \\ 100%",
         true,
         {{"text", "a, b \"q\" \\ 100%"}},
         "text:string"},
        {"FLT-4", "", "Note: ", true, {{"text", ""}}, "text:string"},
        /* a string in the middle ends at the text after it, may be empty */
        {"FLT-5",
         "arg name string\narg port int\narg value double\n"
         "template Mixed: name {name}, port {port}, value {value}\n",
         "Mixed: name a, b, port 7, value 0.5",
         true,
         {{"name", "a, b"}, {"port", "7"}, {"value", "0.5"}},
         "name:string,port:int,value:double"},
        {"FLT-5",
         "",
         "Mixed: name , port 7, value 0.5",
         true,
         {{"name", ""}, {"port", "7"}, {"value", "0.5"}},
         "name:string,port:int,value:double"},
        /* two strings: the first ends at the first " then " */
        {"FLT-6",
         "arg first string\narg second string\ntemplate Pair {first} then {second}\n",
         "Pair a then b then c",
         true,
         {{"first", "a"}, {"second", "b then c"}},
         "first:string,second:string"},
        /* the template's '%', '\' and braces are text; {{x}} is not an argument */
        {"FLT-7",
         "arg n int\ntemplate 100% of {{x}} \\ {n}%\n",
         "100% of {x} \\ 3%",
         true,
         {{"n", "3"}},
         "n:int"},
        /* a repeated argument: one value; an argument the text leaves out has
         * no value and no type */
        {"FLT-8",
         "arg n int\narg hidden string\ntemplate {n} and again {n}\n",
         "4 and again 4",
         true,
         {{"n", "4"}},
         "n:int"},
        /* a number followed by text that could continue it ends at that text's
         * first character (so a double with an exponent before "e" does not
         * parse) */
        {"FLT-10",
         "arg lo int\narg hi int\ntemplate Range {lo}-{hi}\n",
         "Range 5-7",
         true,
         {{"lo", "5"}, {"hi", "7"}},
         "lo:int,hi:int"},
        {"FLT-11", "arg v double\ntemplate At {v}e\n", "At 1.5e+10e", false, {}, ""},
        {"FLT-11", "", "At 2.5e", true, {{"v", "2.5"}}, "v:double"},
        /* two arguments with no text between cannot be told apart: no rule */
        {"FLT-9", "arg a string\narg b int\ntemplate Run {a}{b}\n", "Run x5", false, {}, ""},
    };
    return c;
}

/* The fixture catalog: each id of the table once, with the fields of its
 * first row. */
std::string catalog()
{
    std::string text = "module FLT 0x77\n";
    std::map<std::string, bool> done;
    int n = 0;
    for (const Case &c : cases()) {
        if (done[c.id])
            continue;
        done[c.id] = true;
        text += std::string("\nmessage ") + std::to_string(++n) + " " + c.id +
                "\nseverity info\nclass 1\nscope chassis\n" + c.fields +
                "description\n    A shape.\naction\n    None.\n";
    }
    return text;
}

/* A flat JSON object of string values, as lognormalizer prints it. */
std::map<std::string, std::string> parse_object(const std::string &line)
{
    std::map<std::string, std::string> out;
    size_t i = 0;
    auto str = [&](std::string *s) {
        while (i < line.size() && line[i] != '"')
            ++i;
        if (i++ >= line.size())
            return false;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                char e = line[++i];
                *s += e == 'n' ? '\n' : e == 't' ? '\t' : e == '/' ? '/' : e;
            } else {
                *s += line[i];
            }
        }
        ++i;
        return true;
    };
    for (;;) {
        std::string k, v;
        if (!str(&k))
            break;
        while (i < line.size() && line[i] != ':')
            ++i;
        ++i;
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i < line.size() && line[i] == '{') { /* a subtree: not ours */
            out[k] = "{";
            while (i < line.size() && line[i] != '}')
                ++i;
            continue;
        }
        if (!str(&v))
            break;
        out[k] = v;
    }
    return out;
}

} // namespace

/* Every shape's text parses back into exactly the arguments it shows, each by
 * its catalog name, with their types; a text that does not fit its message
 * does not parse. */
TEST(CatalogRulebase, EachShapeParsesBackIntoItsArguments)
{
    dtest::TempRoot root;
    root.write("flt.catalog", catalog());
    dtest::RunResult r =
        dtest::run(dtest::bin("dodarir-catalog"),
                   {"rulebase", root.file("flt.catalog"), "-o", root.file("flt.rb")}, root);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string rb = root.read("flt.rb");
    ASSERT_EQ(rb.rfind("version=2\n", 0), 0u) << rb; /* the v2 engine, first line */
    EXPECT_NE(rb.find("# FLT-9: no rule, argument a runs into b"), std::string::npos) << rb;

    if (access(LOGNORMALIZER, X_OK) != 0)
        GTEST_SKIP() << LOGNORMALIZER << " is not installed (package liblognorm-utils)";
    std::string input;
    for (const Case &c : cases())
        input += std::string(c.id) + ": " + c.text + "\n";
    r = dtest::run_host(LOGNORMALIZER, {"-r", root.file("flt.rb"), "-e", "json"}, root, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t from = 0, at; (at = r.out.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(r.out.substr(from, at - from));
    ASSERT_EQ(lines.size(), cases().size()) << r.out;

    for (size_t i = 0; i < cases().size(); ++i) {
        const Case &c = cases()[i];
        std::map<std::string, std::string> got = parse_object(lines[i]);
        SCOPED_TRACE(std::string(c.id) + ": " + c.text + " -> " + lines[i]);
        if (!c.parses) {
            EXPECT_EQ(got.count("unparsed-data"), 1u);
            continue;
        }
        ASSERT_EQ(got.count("unparsed-data"), 0u);
        std::map<std::string, std::string> want = c.args;
        if (c.types[0] != '\0')
            want["_types"] = c.types;
        EXPECT_EQ(got, want);
    }
}

/* The same text id in two catalogs: nothing is written, the clash is named. */
TEST(CatalogRulebase, ATextIdOfTwoCatalogsIsRefused)
{
    dtest::TempRoot root;
    const char *msg = "\nmessage 1 SAME-1\nseverity info\nclass 1\nscope chassis\n"
                      "template Same\ndescription\n    A.\naction\n    None.\n";
    root.write("a.catalog", std::string("module AAA 0x71\n") + msg);
    root.write("b.catalog", std::string("module BBB 0x72\n") + msg);
    dtest::RunResult r = dtest::run(
        dtest::bin("dodarir-catalog"),
        {"rulebase", root.file("a.catalog"), root.file("b.catalog"), "-o", root.file("x.rb")},
        root);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("text id SAME-1 is already a message of " + root.file("a.catalog")),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(root.exists("x.rb"));

    /* without files: the root's catalog directory, as a load takes it */
    r = dtest::run(dtest::bin("dodarir-catalog"), {"rulebase"}, root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("rule=DEMO_6:DEMO-6: Demo mixed: name "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("annotate=LOGD_5:+_types=\"program:string,pid:int,lost:int\""),
              std::string::npos)
        << r.out;
}
