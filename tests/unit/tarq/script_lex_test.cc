// The script lexer: number forms, keywords per state, names, MRI comments,
// version identifiers, invalid characters and nested sources.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "script_fixture.h"
#include "tarq/tarqgram.h"

namespace {

// Runs the lexer without the parser, in a chosen start state, and compares the resulting tokens
// with tables. The scan helper resets the lexer, opens a text as lex.t, enters the state and
// collects codes and values until yylex returns 0. Tests of line numbers, nested sources and entry
// tokens call yylex themselves, since they must look at lexer globals between two tokens. Those
// tests also reset the lexer by hand, because open sources and the state are global.
struct Token {
  int code;
  uint64_t value;    // INT
  std::string text;  // NAME, LNAME, VERS_*; the digit string of an INT
};

std::vector<Token> scan(const char *text, void (*enter)()) {
  tarqlex_reset();
  lex_redirect(text, "lex.t", 1);
  enter();
  std::vector<Token> tokens;
  // Values are copied at once, because the next yylex call overwrites yylval. The token code
  // decides which yylval member may be read. Zero marks the end of the outermost source, so it is
  // not stored.
  for (int code = yylex(); code != 0; code = yylex()) {
    Token token{code, 0, ""};
    if (code == INT) {
      token.value = yylval.bigint.integer;
      if (yylval.bigint.str != nullptr)
        token.text = yylval.bigint.str;
    } else if (code == NAME || code == LNAME || code == VERS_TAG || code == VERS_IDENTIFIER) {
      token.text = yylval.name;
    }
    tokens.push_back(token);
  }
  tarqlex_reset();
  return tokens;
}

using LexerTest = ScriptTest;

// Empty digits mean that the lexer kept no digit string: scan leaves the text empty when the
// pointer is null.
struct NumberRow {
  const char *text;
  void (*state)();
  uint64_t value;
  const char *digits;
};

// A plain 0x number keeps its digits, leading zeros included, because a fill takes its width from
// them. The other forms, including 0x10K, carry just a value.
TEST_F(LexerTest, NumberForms) {
  // K and M multiply by 1024 and 1048576, so 010K is 8 * 1024 = 8192. A trailing h or x means hex,
  // o octal, b binary and d decimal. Conversion stops at the first digit outside the base: 1019b
  // gives binary 101, which is 5, and dead ends in the decimal suffix with no decimal digit before
  // it, which gives 0. Overflow wraps: 0x40000000000000K is 2^54 * 2^10 and leaves 0 in 64 bits.
  const NumberRow rows[] = {
      {"010", tarqlex_expression, 8, ""},
      {"0x10", tarqlex_expression, 16, "10"},
      {"0X1f", tarqlex_expression, 31, "1f"},
      {"16K", tarqlex_expression, 16384, ""},
      {"16k", tarqlex_expression, 16384, ""},
      {"1M", tarqlex_expression, 1048576, ""},
      {"2m", tarqlex_expression, 2097152, ""},
      {"0x10K", tarqlex_expression, 16384, ""},
      {"$10", tarqlex_expression, 16, ""},
      {"$ff", tarqlex_expression, 255, ""},
      {"10h", tarqlex_expression, 16, ""},
      {"0FFh", tarqlex_expression, 255, ""},
      {"101b", tarqlex_expression, 5, ""},
      {"17o", tarqlex_expression, 15, ""},
      {"99d", tarqlex_expression, 99, ""},
      {"1fx", tarqlex_expression, 31, ""},
      {"dead", tarqlex_expression, 0, ""},
      {"bad", tarqlex_expression, 0, ""},
      {"12", tarqlex_script, 12, ""},
      {"4K", tarqlex_script, 4096, ""},
      {"$20", tarqlex_both, 32, ""},
      {"0x0102", tarqlex_both, 258, "0102"},
      {"0xffffffffffffffff", tarqlex_expression, UINT64_MAX, "ffffffffffffffff"},
      {"0x40000000000000K", tarqlex_expression, 0, ""},
      {"10h", tarqlex_mri_script, 16, ""},
      {"$1f", tarqlex_mri_script, 31, ""},
      {"017", tarqlex_both, 15, ""},
      {"017", tarqlex_script, 15, ""},
      {"017", tarqlex_defsym, 15, ""},
      {"0x10", tarqlex_defsym, 16, "10"},
      {"4K", tarqlex_defsym, 4096, ""},
      {"$10K", tarqlex_script, 16384, ""},
      {"$2M", tarqlex_expression, 0x200000, ""},
      {"0X10M", tarqlex_both, 0x1000000, ""},
      {"010K", tarqlex_expression, 8192, ""},
      {"10H", tarqlex_expression, 16, ""},
      {"17O", tarqlex_expression, 15, ""},
      {"101B", tarqlex_expression, 5, ""},
      {"99D", tarqlex_expression, 99, ""},
      {"1FX", tarqlex_expression, 31, ""},
      {"1bh", tarqlex_expression, 27, ""},
      {"1019b", tarqlex_expression, 5, ""},
  };
  for (const NumberRow &row : rows) {
    std::vector<Token> tokens = scan(row.text, row.state);
    // One token means that the whole text, suffix included, was taken as a single number.
    ASSERT_EQ(tokens.size(), 1u) << row.text;
    EXPECT_EQ(tokens[0].code, INT) << row.text;
    EXPECT_EQ(tokens[0].value, row.value) << row.text;
    EXPECT_EQ(tokens[0].text, row.digits) << row.text;
  }
}

struct TokenRow {
  const char *text;
  void (*state)();
  std::vector<int> codes;
};

// The same text can change meaning with the state: o and len are keywords in the script state but
// names in an expression, while MAX is the other way round. A keyword must also match the whole
// word, so ALIGNX is a name. In the defsym state $10 before the equals sign is a symbol name, not
// a hex number.
TEST_F(LexerTest, TokensByState) {
  const TokenRow rows[] = {
      {"ALIGN(", tarqlex_script, {ALIGN_K, '('}},
      {"ALIGNX(", tarqlex_script, {NAME, '('}},
      {"o org l len", tarqlex_script, {ORIGIN, ORIGIN, LENGTH, LENGTH}},
      {"o org l len", tarqlex_both, {ORIGIN, ORIGIN, LENGTH, LENGTH}},
      {"o org l len", tarqlex_expression, {NAME, NAME, NAME, NAME}},
      {"1FH", tarqlex_script, {NAME}},
      {"*(.text*)", tarqlex_script, {'*', '(', NAME, ')'}},
      {"crt0.o", tarqlex_script, {NAME}},
      {"a<<=b>>=c", tarqlex_expression, {NAME, LSHIFTEQ, NAME, RSHIFTEQ, NAME}},
      {"a||b&&c==d!=e<=f>=g", tarqlex_expression, {NAME, OROR, NAME, ANDAND, NAME, EQ, NAME, NE, NAME, LE, NAME, GE, NAME}},
      {"+= -= *= /= &= |=", tarqlex_expression, {PLUSEQ, MINUSEQ, MULTEQ, DIVEQ, ANDEQ, OREQ}},
      {"> , & | ^ ~ ! ? * + - / % < = } { ) ( : ; [ ]", tarqlex_expression,
       {'>', ',', '&', '|', '^', '~', '!', '?', '*', '+', '-', '/', '%', '<', '=', '}', '{', ')', '(', ':', ';', '[',
        ']'}},
      {"a^b", tarqlex_expression, {NAME, '^', NAME}},
      {"a ^ b", tarqlex_both, {NAME, '^', NAME}},
      {"x ^ 1", tarqlex_script, {NAME, '^', INT}},
      {"x ^ 1", tarqlex_mri_script, {NAME, '^', INT}},
      {"MAX MIN LOG2CEIL", tarqlex_expression, {MAX_K, MIN_K, LOG2CEIL}},
      {"MAX", tarqlex_script, {NAME}},
      {"SORT SORT_BY_NAME", tarqlex_script, {SORT_BY_NAME, SORT_BY_NAME}},
      {"INSERT TARGET VERSION", tarqlex_both, {INSERT_K, TARGET_K, VERSIONK}},
      {"/DISCARD/", tarqlex_expression, {NAME}},
      {"-lc", tarqlex_inputlist, {LNAME}},
      {"AS_NEEDED(a.so)", tarqlex_inputlist, {AS_NEEDED, '(', NAME, ')'}},
      {"\"a b\"", tarqlex_script, {NAME}},
      {"x /* a\ncomment */ y", tarqlex_script, {NAME, NAME}},
      {"/*c*/x", tarqlex_script, {NAME}},
      {"$10=-1", tarqlex_defsym, {NAME, '=', '-', INT}},
  };
  for (const TokenRow &row : rows) {
    std::vector<Token> tokens = scan(row.text, row.state);
    std::vector<int> codes;
    for (const Token &token : tokens)
      codes.push_back(token.code);
    EXPECT_EQ(codes, row.codes) << row.text;
  }
}

// The -l prefix and the quotes are removed from the value, but a leading = stays, because the
// sysroot is joined to the name later and needs that mark.
TEST_F(LexerTest, NameValues) {
  EXPECT_EQ(scan("-lfoo", tarqlex_inputlist)[0].text, "foo");
  EXPECT_EQ(scan("=lib/crt1.o", tarqlex_inputlist)[0].text, "=lib/crt1.o");
  EXPECT_EQ(scan("\"two words\"", tarqlex_expression)[0].text, "two words");
  EXPECT_EQ(scan("$10", tarqlex_defsym)[0].text, "$10");
}

// Line ends are tokens here, since MRI commands end with their line. A * followed by a comment
// text is skipped, but one directly before the line end remains a token. A whole line starting
// with # vanishes together with its newline, while a comment after ; leaves the NEWLINE in place.
// LIST swallows the rest of its line.
TEST_F(LexerTest, MriLinesAndComments) {
  const TokenRow rows[] = {
      {"LIST anything at all\nEND\n", tarqlex_mri_script, {LIST, NEWLINE, ENDWORD, NEWLINE}},
      {"load a.o * a comment\n", tarqlex_mri_script, {LOAD, NAME, NEWLINE}},
      {"# whole line\nEND\n", tarqlex_mri_script, {ENDWORD, NEWLINE}},
      {"BASE 2 *\n", tarqlex_mri_script, {BASE, INT, '*', NEWLINE}},
      {"sect .text ; note\n", tarqlex_mri_script, {SECT, NAME, NEWLINE}},
      {"align extern", tarqlex_mri_script, {ALIGN_K, EXTERN}},
  };
  for (const TokenRow &row : rows) {
    std::vector<int> codes;
    for (const Token &token : scan(row.text, row.state))
      codes.push_back(token.code);
    EXPECT_EQ(codes, row.codes) << row.text;
  }
}

// Names outside the braces are version tags, and those inside are identifiers. The double colon
// belongs to an identifier, so foo::bar is one token, while the single colon after global stands
// alone.
TEST_F(LexerTest, VersionNodes) {
  std::vector<Token> tokens =
      scan("V1 { global: foo::bar; extern \"C++\" { ns::*; }; local: *; } V0;", tarqlex_version_file);
  std::vector<int> codes;
  for (const Token &token : tokens)
    codes.push_back(token.code);
  const std::vector<int> expected = {VERS_TAG, '{', GLOBAL, ':', VERS_IDENTIFIER, ';', EXTERN, NAME, '{',
                                     VERS_IDENTIFIER, ';', '}', ';', LOCAL, ':', VERS_IDENTIFIER, ';', '}',
                                     VERS_TAG, ';'};
  EXPECT_EQ(codes, expected);
  EXPECT_EQ(tokens[4].text, "foo::bar");
  EXPECT_EQ(tokens[7].text, "C++");
}

// The character is skipped and scanning goes on, so a and b both arrive. A form feed cannot be
// printed and is shown as octal 014; # is shown as itself. The last word of the message follows
// the lexer state.
TEST_F(LexerTest, InvalidCharacterWarns) {
  testing::internal::CaptureStderr();
  std::vector<Token> tokens = scan("a\fb", tarqlex_script);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_NE(err.find("lex.t:1: ignoring invalid character `\\014' in script"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  scan("a # b", tarqlex_expression);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring invalid character `#' in expression"), std::string::npos) << err;
}

TEST_F(LexerTest, LineNumbersFollowNewlines) {
  tarqlex_reset();
  lex_redirect("a\n/* x\ny */\nb", "lex.t", 1);
  tarqlex_script();
  EXPECT_EQ(yylex(), NAME);
  EXPECT_EQ(lineno, 1u);
  EXPECT_EQ(yylex(), NAME);
  EXPECT_EQ(lineno, 4u);
  EXPECT_EQ(yylex(), 0);
  tarqlex_reset();
}

// The end of an inner source gives END, which the grammar can tell from the 0 of the outermost
// one. Name and line of the outer source are saved on entry and come back with END: the line is 1
// again, as the newline after a has not been read yet.
TEST_F(LexerTest, NestedSourceReturnsEndAndRestoresLine) {
  tarqlex_reset();
  lex_redirect("a\nb", "outer.t", 1);
  tarqlex_script();
  EXPECT_EQ(yylex(), NAME);
  EXPECT_EQ(std::string(tarqlex_filename()), "outer.t");
  lex_redirect("c", "inner.t", 1);
  EXPECT_EQ(yylex(), NAME);
  EXPECT_EQ(std::string(tarqlex_filename()), "inner.t");
  EXPECT_EQ(yylex(), END);
  EXPECT_EQ(lineno, 1u);
  EXPECT_EQ(yylex(), NAME);
  EXPECT_EQ(lineno, 2u);
  EXPECT_EQ(yylex(), 0);
  tarqlex_reset();
}

// The fixture has just reset the lexer, so the count starts with no open source. The first ten
// calls succeed and the eleventh is fatal.
TEST_F(LexerTest, TenNestedSourcesAreTheLimit) {
  EXPECT_EXIT(
      {
        for (int i = 0; i < 11; i++)
          lex_redirect("x", "deep.t", 1);
      },
      ::testing::ExitedWithCode(1), "macros nested too deeply");
}

TEST_F(LexerTest, EndOfInputInCommentIsFatal) {
  EXPECT_EXIT(scan("a /* never closed", tarqlex_script), ::testing::ExitedWithCode(1), "EOF in comment");
}

// The first yylex call returns a token chosen by parser_input before it reads any text, so even an
// empty source yields it. It then sets parser_input to input_selected, which keeps the token from
// being sent twice, so each row must set the input again.
TEST_F(LexerTest, EntryTokenNamesTheLanguage) {
  const std::pair<input_type, int> rows[] = {
      {input_script, INPUT_SCRIPT},           {input_mri_script, INPUT_MRI_SCRIPT},
      {input_version_script, INPUT_VERSION_SCRIPT}, {input_dynamic_list, INPUT_DYNAMIC_LIST},
      {input_defsym, INPUT_DEFSYM},
  };
  for (const auto &[input, token] : rows) {
    tarqlex_reset();
    parser_input = input;
    lex_redirect("", "e.t", 1);
    EXPECT_EQ(yylex(), token) << input;
    EXPECT_EQ(parser_input, input_selected);
    tarqlex_reset();
  }
}

// Named tokens start at 258 because lower codes stand for single characters, which the tables
// above use side by side with them. Inserting a token in the middle of the grammar's list would
// shift the later codes and fail here.
TEST_F(LexerTest, TokenCodesAreFixed) {
  const std::pair<int, int> rows[] = {
      {INT, 258},       {NAME, 259},         {END, 278},       {ALIGN_K, 279},
      {QUAD, 282},      {BYTE, 286},         {SECTIONS, 287},  {SIZEOF_HEADERS, 299},
      {TARQ_FEATURE, 309}, {ORIGIN, 334},    {NEWLINE, 354},   {REL, 366},
      {INPUT_SCRIPT, 367}, {VERS_TAG, 373},  {ONLY_IF_RO, 380}, {SPECIAL, 382},
      {ALIGN_WITH_INPUT, 384}, {INPUT_DYNAMIC_LIST, 387},
  };
  for (const auto &[code, expected] : rows)
    EXPECT_EQ(code, expected);
}

}  // namespace
