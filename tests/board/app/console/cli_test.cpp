// The console's interpreter and line editor in-process: statements go in as
// text (or bytes through a pipe for the editor), the console's output is
// read back from a memory file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "console/cli.h"
#include "console/cli_io.h"

namespace {

std::vector<std::string> g_calls;  // what the recording commands saw

long rec_cmd(parse* p, char* result) {
  int a = -99, b = -99;
  const int ra = cget_integer(p, -1, &a);
  const int rb = cget_integer(p, -2, &b);
  g_calls.push_back("record " + std::to_string(a) + "/" + std::to_string(ra) + " " + std::to_string(b) + "/" +
                    std::to_string(rb) + " [" + result + "]");
  return 0;
}
long recsetup_cmd(parse*, char*) {
  g_calls.push_back("recsetup");
  return 0;
}
long text_cmd(parse* p, char*) {
  char s[80];
  const int r = cget_string(p, "dflt", s, sizeof s);
  g_calls.push_back(std::string("text ") + s + "/" + std::to_string(r));
  return 0;
}
long fail_cmd(parse*, char*) { return 7; }
long long_cmd(parse*, char*) {
  print("%s", std::string(300, 'x').c_str());
  return 0;
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    out_ = ::memfd_create("cli_out", 0);
    ASSERT_GE(out_, 0);
    cli_io_set_fds(-1, out_);
    cli_init(nullptr, 1000, 16);
    cli_history_clear();
    ASSERT_EQ(register_command("recsetup", recsetup_cmd, "<mux><type>"), 0);
    ASSERT_EQ(register_command("record", rec_cmd, "<mux> <on/off>"), 0);
    ASSERT_EQ(register_command("text", text_cmd, "<t>"), 0);
    ASSERT_EQ(register_command("failing", fail_cmd, ""), 0);
    ASSERT_EQ(register_command("longprint", long_cmd, ""), 0);
    g_calls.clear();
    take();
  }
  void TearDown() override {
    cli_io_set_fds(0, 1);
    ::close(out_);
  }
  // The console output since the last take.
  std::string take() {
    std::string all;
    char b[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(out_, b, sizeof b, off)) > 0) {
      all.append(b, static_cast<size_t>(n));
      off += n;
    }
    (void)!::ftruncate(out_, 0);
    ::lseek(out_, 0, SEEK_SET);
    return all;
  }
  // Output of one statement, with the writer's zero bytes and CR removed.
  std::string run(const std::string& line) {
    cli_execute(line.c_str());
    std::string s;
    for (char c : take())
      if (c != 0 && c != '\r') s.push_back(c);
    return s;
  }
  int32_t integer(const char* name) {
    int32_t v = 0x5A5A5A5A;
    EXPECT_TRUE(cli_get_integer(name, &v)) << name;
    return v;
  }
  int out_ = -1;
};

TEST_F(Cli, IntegerValuesOfAssignments) {
  struct Case {
    const char* expr;
    int32_t value;
  };
  const Case cases[] = {
      {"#1f", 31},       {"$101", 5},        {"o17", 15},       {"O17", 15},       {"+10", 10},
      {"-10", -16},      {"o", 0},           {"10", 16},        {"ff", 255},       {"2*3+4", 14},
      {"10-2-3", 17},    {"-5-3", -2},       {"7/0", 0},        {"7%0", 7},        {"(1+2)*3", 9},
      {"(1+2)", 3},      {"1+ 2", 3},        {"~0", -1},        {"!0", 1},         {"!5", 0},
      {"80000000/-1", INT32_MIN},            {"80000000%-1", 0}, {"ffffffff+2", 1}, {"7/+2", 3},
      {"186a0*186a0", static_cast<int32_t>(10000000000LL & 0xFFFFFFFF)},   {"f&3|8", 11},
      {"6^3", 5},        {"-7%+3", -1},       {"ab", 0xAB},  // a word of hex digits is a number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string("n = ") + c.expr), "") << c.expr;
    EXPECT_EQ(integer("n"), c.value) << c.expr;
  }
  // The value of a variable takes part in an expression.
  run("n = 5");
  run("m = n*2");
  EXPECT_EQ(integer("m"), 10);
}

TEST_F(Cli, AssignmentErrorsAndKinds) {
  EXPECT_EQ(run("n = 1 +2"), "Unrecognised assignment statement\n");
  EXPECT_EQ(run("n = (1+2"), "Unrecognised assignment statement\n");
  EXPECT_EQ(run("s = xy"), "Unrecognised assignment statement\n");
  // An operator first leaves an empty left operand.
  EXPECT_EQ(run("n = +7/+2"), "Unrecognised assignment statement\n");
  EXPECT_EQ(run("x = 1.5"), "");
  EXPECT_EQ(run("x = 2"),
            "Cannot insert \"x\" in symbol table - name clash within current scope\nAssignment of \"x\" failed\n");
  EXPECT_EQ(run("x = 2.0"), "");
  EXPECT_EQ(run("s = \"ab\"+\"cd\""), "");
  char s[80] = {};
  ASSERT_TRUE(cli_get_string("s", s, sizeof s));
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(run("q = \"a\\\"b\""), "");
  ASSERT_TRUE(cli_get_string("q", s, sizeof s));
  EXPECT_STREQ(s, "a\"b");
  // A string value is cut at 79 characters.
  EXPECT_EQ(run("ta = \"" + std::string(60, 'a') + "\""), "");
  EXPECT_EQ(run("tb = \"" + std::string(30, 'b') + "\""), "");
  EXPECT_EQ(run("t = ta+tb"), "");
  ASSERT_TRUE(cli_get_string("t", s, sizeof s));
  EXPECT_EQ(std::string(s), std::string(60, 'a') + std::string(19, 'b'));
  // The source of an assignment is cut at 80 characters.
  EXPECT_EQ(run("u = \"" + std::string(78, 'a') + "\"+\"bcd\""), "");
  ASSERT_TRUE(cli_get_string("u", s, sizeof s));
  EXPECT_EQ(std::string(s), std::string(78, 'a'));
  // A command on the right of "=" receives the variable's name.
  EXPECT_EQ(run("r = record 1 2"), "");
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], "record 1/0 2/0 [r]");
  EXPECT_EQ(run("f = failing"), "Assignment of \"f\" failed\n");
  // x = he runs HELP and makes x the empty string.
  const std::string help = run("h = he record");
  EXPECT_EQ(help, "record       - <mux> <on/off>\n");
  ASSERT_TRUE(cli_get_string("h", s, sizeof s));
  EXPECT_STREQ(s, "");
  EXPECT_EQ(run("1bad = 3"), "Cannot insert \"1bad\" in symbol table - invalid symbol name\nAssignment of \"1bad\" failed\n");
}

TEST_F(Cli, CommandLinesAbbreviationsAndArguments) {
  EXPECT_EQ(run("re 1 1"), "");  // shortest name wins: record before recsetup
  EXPECT_EQ(run("rec 1 0"), "");
  EXPECT_EQ(run("recs"), "");
  EXPECT_EQ(run("RECORD 2"), "");
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[0], "record 1/0 1/0 []");
  EXPECT_EQ(g_calls[1], "record 1/0 0/0 []");
  EXPECT_EQ(g_calls[2], "recsetup");
  EXPECT_EQ(g_calls[3], "record 2/0 -2/0 []");
  g_calls.clear();
  // An unreadable argument keeps its default and is read again by the next reader.
  EXPECT_EQ(run("record on 1"), "");
  EXPECT_EQ(run("record 1;x"), "");  // a ";" inside a token is an ordinary character
  EXPECT_EQ(run("record 1,2"), "");
  EXPECT_EQ(run("text \"a b,c\""), "");
  EXPECT_EQ(run("text word"), "");
  EXPECT_EQ(run("text"), "");
  ASSERT_EQ(g_calls.size(), 6u);
  EXPECT_EQ(g_calls[0], "record -1/1 -2/1 []");
  EXPECT_EQ(g_calls[1], "record -1/1 -2/1 []");
  EXPECT_EQ(g_calls[2], "record 1/0 2/0 []");
  EXPECT_EQ(g_calls[3], "text a b,c/0");
  EXPECT_EQ(g_calls[4], "text dflt/1");
  EXPECT_EQ(g_calls[5], "text dflt/0");
  EXPECT_EQ(run("; record 1 1"), "");
  EXPECT_EQ(run("   "), "");
  EXPECT_EQ(run("nosuch 1"), "Unrecognised command statement\n");
  run("v = 1");
  EXPECT_EQ(run("v"), "Unrecognised command statement\n");  // a variable alone is no statement
  EXPECT_EQ(g_calls.size(), 6u);
  EXPECT_EQ(cli_execute("ex"), 1);
  EXPECT_EQ(cli_execute("EXIT now"), 1);
  EXPECT_EQ(cli_execute("e"), 0);
  take();
}

TEST_F(Cli, TokensAreCutAt80Characters) {
  const std::string longer = "\"" + std::string(100, 'z') + "\"";
  run("text " + longer);
  ASSERT_EQ(g_calls.size(), 1u);
  // 80 characters of the token: the opening quote and 79 z, no closing quote,
  // so the text is no string and the default applies.
  EXPECT_EQ(g_calls[0], "text dflt/1");
  g_calls.clear();
  run("text \"" + std::string(77, 'y') + "\" more");
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], "text " + std::string(77, 'y') + "/0");
}

TEST_F(Cli, IfElseWhileAndComparisons) {
  run("x = 1");
  EXPECT_EQ(run("IF x==1"), "");
  EXPECT_EQ(cli_last_status(), 0);
  EXPECT_EQ(run("ELSE"), "");
  EXPECT_EQ(run("ELSE"), "ELSE not allowed without IF\n");
  EXPECT_EQ(run("if x == 1"), "");  // x alone
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("el"), "");          // empty lines between are allowed
  EXPECT_EQ(run("IF x=1"), "illegal comparison\n");
  EXPECT_NE(cli_last_status(), 0);
  EXPECT_EQ(run("IF"), "comparison expression expected\n");
  EXPECT_EQ(run("IF 1"), "");
  EXPECT_EQ(run("IF 1="), "illegal comparison\n");
  EXPECT_EQ(run("ELSE"), "");  // a failing IF leaves the acceptance as it was
  EXPECT_EQ(run("record 1 1"), "");
  EXPECT_EQ(run("ELSE"), "ELSE not allowed without IF\n");
  EXPECT_EQ(run("WHILE 1"), "");  // evaluated once
  EXPECT_EQ(cli_last_status(), 0);
  EXPECT_EQ(run("WHILE 0"), "");
  EXPECT_EQ(run("wh"), "comparison expression expected\n");
  EXPECT_EQ(run("WHILE x>>1"), "illegal comparison\n");
  EXPECT_EQ(run("DEFINE"), "macro name expected\n");
  EXPECT_EQ(run("DEFINE mac text"), "");

  struct Case {
    const char* text;
    int status;
    int truth;
  };
  const Case cases[] = {
      {"1==1", 0, 1}, {"2>=1", 0, 1}, {"2=>3", 0, 0}, {"1<=1", 0, 1}, {"2=<1", 0, 0}, {"2>1", 0, 1},
      {"2<1", 0, 0},  {"1<>2", 0, 1}, {"1!=1", 0, 0}, {"3", 0, 1},    {"0", 0, 0},    {"1.9", 0, 1},
      {"0.5", 0, 0},  {"1.5==1", 0, 1}, {"-1<0", 0, 1}, {"1>>2", 1, 0}, {"1><2", 1, 0}, {"1<<2", 1, 0},
      {"1!<2", 1, 0}, {"1=2", 1, 0},  {"1!2", 1, 0},  {"q==1", 1, 0}, {"", 1, 0},
  };
  for (const auto& c : cases) {
    int truth = -1;
    const int st = evaluate_comparison(c.text, &truth);
    EXPECT_EQ(st != 0, c.status != 0) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(truth, c.truth) << c.text;
    }
  }
}

TEST_F(Cli, ForLoopsLeaveTheLastValue) {
  struct Case {
    const char* stmt;
    int32_t value;
    const char* out;
  };
  const Case cases[] = {
      {"FOR i 1 5 1", 5, ""},
      {"FOR i 3 3 -1", 3, ""},
      {"FOR i 1 +10 3", 10, ""},
      {"FOR i 1 +11 3", 10, ""},
      {"FOR i +10 1 -4", 2, ""},
      {"FOR i 7ffffff0 7fffffff 10", 0x7ffffff0, ""},
      {"FOR i 80000000 -7fffffff 1", INT32_MIN + 1, ""},
      {"FOR i", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.stmt), c.out) << c.stmt;
    EXPECT_EQ(integer("i"), c.value) << c.stmt;
  }
  EXPECT_EQ(run("FOR i 5 1 1"), "invalid or inconsistent loop step value\n");
  EXPECT_EQ(run("FOR i 1 5 0"), "invalid or inconsistent loop step value\n");
  EXPECT_EQ(run("FOR i 1 5 -1"), "invalid or inconsistent loop step value\n");
  EXPECT_EQ(run("FOR i zz 5 1"), "invalid loop start value\n");
  EXPECT_EQ(run("FOR i 1 zz 1"), "invalid loop end value\n");
  EXPECT_EQ(run("FOR i 1 5 zz"), "invalid or inconsistent loop step value\n");
  EXPECT_EQ(run("FOR"), "for loop variable name expected\n");
  run("f = 1.5");
  EXPECT_EQ(run("FOR f 1 5 1"),
            "Cannot insert \"f\" in symbol table - name clash within current scope\nexpected integer loop variable name\n");
}

TEST_F(Cli, HelpListsCommandsInRegistrationOrder) {
  EXPECT_EQ(run("HELP"),
            "The following commands and macros are defined:\n\n"
            "HELP         - <commandname> Displays help string for named commands and macros\n"
            "recsetup     - <mux><type>\n"
            "record       - <mux> <on/off>\n"
            "text         - <t>\n"
            "failing      - \n"
            "longprint    - \n"
            "\n");
  EXPECT_EQ(run("he"), run("HELP"));
  EXPECT_EQ(run("HELP recs"), "recsetup     - <mux><type>\n");
  EXPECT_EQ(run("HELP nosuch"), "unrecognised command or macro\n");
  EXPECT_EQ(cli_last_status(), 1);
  // Registration refuses a name that a command already has or abbreviates.
  EXPECT_EQ(register_command("record", rec_cmd, ""), 1);
  EXPECT_EQ(register_command("re", rec_cmd, ""), 1);
  EXPECT_EQ(take(), std::string("Name clash when registering command \"record\"\r\n") + '\0' +
                        "Name clash when registering command \"re\"\r\n" + '\0');
}

TEST_F(Cli, PrintIsCutAt127CharactersAndEndsWithCrLfAndZero) {
  cli_execute("longprint");
  const std::string out = take();
  EXPECT_EQ(out, std::string(127, 'x') + '\0');
  print("a\nb\n");
  EXPECT_EQ(take(), std::string("a\r\n") + '\0' + "b\r\n" + '\0');
  print("%s", "");
  EXPECT_EQ(take(), std::string(1, '\0'));
}

TEST_F(Cli, SymbolTableWarnsWhenNearlyFullAndRefusesWhenFull) {
  cli_init(nullptr, 1000, 16);  // HELP only: capacity 1100
  take();
  int created = 1;
  std::string warn_first, full;
  for (int k = 0; k < 1100; ++k) {
    char stmt[32];
    std::snprintf(stmt, sizeof stmt, "v%04d = 1", k);
    const std::string out = run(stmt);
    if (out.find("Cannot insert") != std::string::npos) {
      full = out;
      break;
    }
    ++created;
    if (warn_first.empty() && !out.empty()) warn_first = out + "@" + std::to_string(created);
  }
  EXPECT_EQ(warn_first, "Warning: Symbol table nearly full - (1090 of 1100 entries)\n@1090");
  EXPECT_EQ(created, 1099);
  EXPECT_EQ(cli_symbol_count(), 1099);
  EXPECT_EQ(full, "Cannot insert \"v1098\" in symbol table - table is full!\nAssignment of \"v1098\" failed\n");
  // Existing variables still change.
  EXPECT_EQ(run("v0005 = 7"), "");
  EXPECT_EQ(integer("v0005"), 7);
}

TEST(CliEvaluate, FloatAndStringForms) {
  cli_init(nullptr, 1000, 16);
  double d = 0;
  EXPECT_EQ(evaluate_float("1.5", &d), 0);
  EXPECT_DOUBLE_EQ(d, 1.5);
  EXPECT_EQ(evaluate_float("-2.5e+1", &d), 0);
  EXPECT_DOUBLE_EQ(d, -25.0);
  EXPECT_EQ(evaluate_float("1.5*2.0", &d), 0);
  EXPECT_DOUBLE_EQ(d, 3.0);
  EXPECT_EQ(evaluate_float("1.0/0.0", &d), 0);
  EXPECT_TRUE(std::isinf(d));
  EXPECT_NE(evaluate_float("1.2.3", &d), 0);
  EXPECT_NE(evaluate_float("abc", &d), 0);
  EXPECT_NE(evaluate_float("", &d), 0);
  char s[8];
  EXPECT_EQ(evaluate_string("\"abcdefghij\"", s, sizeof s), 0);
  EXPECT_STREQ(s, "abcdefg");
  EXPECT_NE(evaluate_string("\"", s, sizeof s), 0);
  EXPECT_EQ(evaluate_string("\"\"", s, sizeof s), 0);
  EXPECT_STREQ(s, "");
  int32_t v = 0;
  EXPECT_NE(evaluate_integer("", 16, &v), 0);
  EXPECT_NE(evaluate_integer("98738216", 16, &v), 0);  // the no-number marker
  EXPECT_NE(evaluate_integer("-98738216", 16, &v), 0);  // the operand is the marker
}

// ---- the line editor, byte-exact ----

class Editor : public Cli {
 protected:
  // Feeds bytes, edits one line; returns what was written (prompt included).
  std::string edit(const std::string& bytes, std::string* line, int* ret = nullptr) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
    cli_io_set_fds(p[0], out_);
    char buf[256];
    std::memset(buf, 0x55, sizeof buf);
    const int r = io_read_uart("> ", buf, 255);
    if (ret) *ret = r;
    if (line) *line = r > 0 ? std::string(buf) : std::string("<eof>");
    ::close(p[0]);
    return take();
  }
};

TEST_F(Editor, PrintableBytesCursorKeysAndDeletes) {
  std::string line;
  EXPECT_EQ(edit("abc\r", &line), "> abc\r\n");
  EXPECT_EQ(line, "abc");
  // 80 printable bytes keep 79.
  EXPECT_EQ(edit(std::string(80, 'q') + "\r", &line), "> " + std::string(79, 'q') + "\r\n");
  EXPECT_EQ(line, std::string(79, 'q'));
  // Cursor to the start: BS does nothing, DEL removes the first character.
  EXPECT_EQ(edit("abc\x1b[D\x1b[D\x1b[D\x08\x7f\r", &line), "> abc\b\b\bbc \b\b\b\r\n");
  EXPECT_EQ(line, "bc");
  // Insert in the middle, then BS inside the line.
  EXPECT_EQ(edit("ac\x1b[Db\x08\r", &line), "> ac\bbc\b\bc \b\b\r\n");
  EXPECT_EQ(line, "ac");
  // BS at the end.
  EXPECT_EQ(edit("ab\x08\r", &line), "> ab\b \b\r\n");
  EXPECT_EQ(line, "a");
  // Tab toggles overwrite (kept for later lines); at the end characters are appended.
  EXPECT_EQ(edit("abc\x1b[D\x1b[D\tX\x1b[CYZ\r", &line), "> abc\b\bXcYZ\r\n");
  EXPECT_EQ(line, "aXcYZ");
  EXPECT_EQ(edit("ab\x1b[DQ\t\r", &line), "> ab\bQ\r\n");  // still overwrite, then back to insert
  EXPECT_EQ(line, "aQ");
  // SS3 keys are not recognised: ESC O is dropped and the A inserted.
  EXPECT_EQ(edit("x\x1bOA\r", &line), "> xA\r\n");
  EXPECT_EQ(line, "xA");
  // A zero byte ends the line without echo or history.
  int r = 0;
  EXPECT_EQ(edit(std::string("zz\0", 3), &line, &r), "> zz");
  EXPECT_EQ(line, "zz");
  EXPECT_EQ(r, 3);
  // End of input.
  EXPECT_EQ(edit("par", &line, &r), "> par");
  EXPECT_EQ(r, -1);
}

TEST_F(Editor, HistoryRecallsTheLastLines) {
  std::string line;
  // The first "A" after the start recalls nothing.
  EXPECT_EQ(edit("\x1b[A\r", &line), "> \r\n");
  EXPECT_EQ(line, "");
  edit("first\r", &line);
  edit("second\r", &line);
  EXPECT_EQ(edit("\x1b[A\r", &line), "> second\r\n");
  // That line was kept again: two more "A" find it, then "first".
  std::string erase6;
  for (int k = 0; k < 6; ++k) erase6 += "\b \b";
  EXPECT_EQ(edit("\x1b[A\x1b[A\x1b[A\r", &line), "> second" + erase6 + "second" + erase6 + "first\r\n");
  EXPECT_EQ(line, "first");
  // Recall erases what was typed, from the cursor on.
  EXPECT_EQ(edit("xy\x1b[D\x1b[A\r", &line), "> xy\b \b \b\b \bfirst\r\n");
  // A line of 79 characters comes back as 78.
  edit(std::string(79, 'L') + "\r", &line);
  EXPECT_EQ(edit("\x1b[A\r", &line), "> " + std::string(78, 'L') + "\r\n");
  EXPECT_EQ(line, std::string(78, 'L'));
  // Empty lines are not kept; CR LF gives two lines.
  int r = 0;
  EXPECT_EQ(edit("\n", &line, &r), "> \r\n");
  EXPECT_EQ(r, 1);
  // 20 slots: after 21 lines the oldest is gone.
  cli_history_clear();
  for (int k = 0; k < 21; ++k) edit("l" + std::to_string(k) + "\r", &line);
  std::string keys;
  for (int k = 0; k < 20; ++k) keys += "\x1b[A";
  edit(keys + "\r", &line);
  EXPECT_EQ(line, "l1");
  edit("\x1b[B\r", &line);  // one on from the browse position
  EXPECT_EQ(line, "l3");
}

TEST_F(Editor, StatementLoopPromptsTwiceForCrLfAndEndsAtEndOfInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string in = "re 1 1\r\nrecs\r";
  ASSERT_EQ(::write(p[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
  ::close(p[1]);
  cli_io_set_fds(p[0], out_);
  EXPECT_EQ(cli_run("imx > ", "fff.ttm"), 1);
  ::close(p[0]);
  EXPECT_EQ(take(), "imx > re 1 1\r\nimx > \r\nimx > recs\r\nimx > ");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0], "record 1/0 1/0 []");
}

}  // namespace
