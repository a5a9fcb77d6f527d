// Display quoting, the judgement of external commands, and the yes/no question.
#include "external_commands.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tuvrek/unique_fd.hpp"

namespace tuvrek {
namespace {

namespace fs = std::filesystem;
using test::CallIn;
using test::StandIns;
using test::TempDir;

// One case for shell_join: the words handed in and the exact line expected back, so the spacing
// between words is checked too.
struct JoinCase {
    const char* name;
    std::vector<std::string> argv;
    std::string joined;
};
// GoogleTest calls this to name a case in its output; printing just the name keeps long argument
// vectors out of failure reports.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class ShellJoin : public ::testing::TestWithParam<JoinCase> {};

// By these cases, words made of letters, digits and -_./=,:@ stay bare, and letters and numbers
// outside ASCII also stay bare. Any other character wraps the whole word in single quotes, and a
// quote inside a word becomes '\'' so that the word "'" turns into ''\''' (six characters).
TEST_P(ShellJoin, RendersEachWord) { EXPECT_EQ(shell_join(GetParam().argv), GetParam().joined); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellJoin,
    ::testing::Values(
        JoinCase{"MountCommandStaysBare",
                 {"mount", "-t", "ntfs3", "-o", "ro,uid=1000,gid=1000", "/dev/sda2", "/mnt/Windows"},
                 "mount -t ntfs3 -o ro,uid=1000,gid=1000 /dev/sda2 /mnt/Windows"},
        JoinCase{"EverySafeMark", {"a-b_c.d/e=f,g:h@i"}, "a-b_c.d/e=f,g:h@i"},
        JoinCase{"Blank", {"/mnt/My Mac"}, "'/mnt/My Mac'"},
        JoinCase{"QuoteInsideWord", {"it's"}, "'it'\\''s'"},
        JoinCase{"LoneQuoteIsSixCharacters", {"'"}, "''\\'''"},
        JoinCase{"Dollar", {"$HOME"}, "'$HOME'"},
        JoinCase{"Star", {"*.txt"}, "'*.txt'"},
        JoinCase{"Tilde", {"~/x"}, "'~/x'"},
        JoinCase{"DoubleQuote", {"a\"b"}, "'a\"b'"},
        JoinCase{"Backslash", {"a\\b"}, "'a\\b'"},
        JoinCase{"Newline", {"a\nb"}, "'a\nb'"},
        JoinCase{"AccentedLetter", {"/mnt/Café"}, "/mnt/Café"},
        JoinCase{"NonLatinLetters", {"/mnt/Диск", "/mnt/日本"}, "/mnt/Диск /mnt/日本"},
        JoinCase{"OtherNumbers", {"x²", "Ⅻ"}, "x² Ⅻ"},
        JoinCase{"NonAsciiPunctuation", {"a…b"}, "'a…b'"},
        JoinCase{"InvalidUtf8IsQuoted", {"a\xff"}, "'a\xff'"},
        // An empty word must stay a word when the line is read back by a shell.
        JoinCase{"EmptyWordKeepsItsPlace", {"a", "", "b"}, "a '' b"},
        JoinCase{"EmptyVector", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A real shell reads the joined line back. printf repeats its format once per argument, so each
// word comes out followed by byte 036, which none of the words holds. Splitting on that byte must
// rebuild the list exactly, empty words and the lone blank included.
TEST(ShellJoinRoundTrip, ShellReadsBackTheSameWords) {
    const std::vector<std::string> words = {
        "plain", "/mnt/My Mac", "it's", "'", "''", "", "$HOME", "${x}", "*", "?", "[ab]", "~", "~root",
        "a\"b", "back\\slash", "tab\there", "new\nline", "Café", "日本", "-n", "--", "semi;colon", "a&b",
        "a|b", "(x)", "{a,b}", "!bang", "#hash", "`id`", "$(id)", "a=b", "<in", ">out", "%s", "\\", " "};
    // The C++ "\\036" leaves \036 in the script, and printf turns that octal escape into the
    // single separator byte.
    const std::string script = "printf '%s\\036' " + shell_join(words);
    test::Run run = test::run({"/bin/sh", "-c", script});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> back;
    std::size_t start = 0;
    // start moves one past each separator, so two separators in a row give an empty word. Any text
    // after the last separator is dropped, but printf ends every word with one.
    for (std::size_t end; (end = run.out.find('\036', start)) != std::string::npos; start = end + 1)
        back.push_back(run.out.substr(start, end - start));
    EXPECT_EQ(back, words);
}

// run_command looks programs up through PATH, so the stand-ins go first on this process's own.
class RunCommand : public ::testing::Test {
protected:
    // With PATH unset, a plain system path is saved instead, so TearDown always has a value to put
    // back.
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", stand_.path_env().c_str(), 1);
    }
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    struct Outcome {
        Result<void, std::string> result;
        std::string out;
        std::string err;
    };
    // Runs run_command and returns its result with everything it wrote to standard output and
    // error.
    Outcome run(bool json, const std::vector<std::string>& argv, bool capture) {
        return captured([&] { return run_command(json, argv, capture); });
    }
    // Both streams are flushed before they are read back, so text still buffered in std::cout or a
    // C stream lands in the capture instead of leaking into later output.
    template <class F>
    Outcome captured(F command) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto result = command();
        std::cout.flush();
        std::fflush(nullptr);
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string out = ::testing::internal::GetCapturedStdout();
        return {std::move(result), std::move(out), std::move(err)};
    }

    // tmp_ is declared before stand_ because stand_ is built from tmp_.path(), and members are
    // constructed in declaration order.
    TempDir tmp_;
    StandIns stand_{tmp_.path()};
    std::string saved_path_;
};

struct FailureCase {
    const char* name;
    std::string script;  // the stand-in's body; empty: no such program
    std::string error;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RunCommandFailure : public RunCommand, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunCommandFailure, GivesOneLineForTheCaller) {
    const FailureCase& c = GetParam();
    if (!c.script.empty()) stand_.add_script(c.name, c.script);
    auto outcome = run(false, {c.name, "arg"}, true);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), c.error);
    // The echo comes first, even when the program never starts.
    EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n') + 1), std::string("$ ") + c.name + " arg\n");
}

// From these cases, a failing program's standard error, trimmed, becomes the error. Blank or empty
// error output falls back to "<name> failed (exit status: N)". A signal is named by number and
// name, and a program that cannot start gives the OS error text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommandFailure,
    ::testing::Values(
        FailureCase{"quiet", "exit 1", "quiet failed (exit status: 1)"},
        FailureCase{"mountish", "printf '\\n  mount: /mnt/x: wrong fs type.  \\n\\n' >&2; exit 32",
                    "mount: /mnt/x: wrong fs type."},
        FailureCase{"blankonly", "printf ' \\t\\n' >&2; exit 3", "blankonly failed (exit status: 3)"},
        FailureCase{"killed", "kill -9 $$", "killed failed (signal: 9 (SIGKILL))"},
        FailureCase{"tuvrek-no-such-program", "", "tuvrek-no-such-program: No such file or directory (os error 2)"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "tuvrek-no-such-program"
        // becomes "tuvreknosuchprogram".
        std::string name = info.param.name;
        std::erase(name, '-');
        return name;
    });

// The program exits 0 yet writes to standard error: the text is still passed through, but the
// result is success.
TEST_F(RunCommand, WarningsWithStatusZeroAreEchoedAndIgnored) {
    stand_.add("warner", 0, "warning: something odd");
    auto outcome = run(false, {"warner"}, true);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.err, "warning: something odd\n");
}

// In text mode the echo line and the child's standard output share standard output, and the word
// with a blank is echoed quoted.
TEST_F(RunCommand, TextModeKeepsTheChildsOutputOnStandardOutput) {
    stand_.add("talker", 0, "to-err", "to-out");
    auto outcome = run(false, {"talker", "My Disk"}, true);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "$ talker 'My Disk'\nto-out\n");
    EXPECT_EQ(outcome.err, "to-err\n");
}

// With json set, standard output stays empty: the echo and both of the child's streams go to
// standard error.
TEST_F(RunCommand, JsonModeSendsEchoAndChildOutputToStandardError) {
    stand_.add("talker", 0, "to-err", "to-out");
    auto outcome = run(true, {"talker"}, true);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "$ talker\nto-out\nto-err\n");
}

// With capture false the child's standard error is not kept, so the error falls back to the exit
// status line.
TEST_F(RunCommand, UncapturedStandardErrorReachesTheTerminalAndIsNotTheError) {
    stand_.add("installer", 1, "error: target not found: nope");
    auto outcome = run(true, {"installer"}, false);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), "installer failed (exit status: 1)");
    EXPECT_EQ(outcome.err, "$ installer\nerror: target not found: nope\n");
}

TEST_F(RunCommand, ArgumentsReachTheProgramUnchanged) {
    stand_.add("recorder");
    const std::vector<std::string> args = {"-o", "ro,uid=1000", "/mnt/My Mac", "it's", "$HOME", ""};
    std::vector<std::string> argv{"recorder"};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(run(false, argv, true).result);
    EXPECT_EQ(stand_.calls("recorder"), std::vector<std::vector<std::string>>{args});
}

// A C string would end at the NUL and pass a shorter path, so the command is refused before it
// starts. The echo shows the NUL as \x00 inside quotes, and the empty call log shows the program
// never ran.
TEST_F(RunCommand, AnArgumentWithANulIsRefusedAndShownEscaped) {
    stand_.add("umount");
    const std::string cut = std::string("/mnt/full") + '\0' + "/x";
    for (const bool json : {false, true}) {
        auto outcome = run(json, {"umount", cut}, true);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), "umount: an argument holds a NUL character");
        EXPECT_EQ(json ? outcome.err : outcome.out, "$ umount '/mnt/full\\x00/x'\n");
    }
    EXPECT_TRUE(stand_.calls("umount").empty());
}

// A command handed a folder held open: it names it through its descriptor, is echoed as shown, and a
// line of its that names the folder as it was given it names it as shown.
TEST_F(RunCommand, HandedAHeldFolderNamesItAsShown) {
    const fs::path folder = tmp_.path() / "mnt" / "x";
    fs::create_directories(folder);
    // An O_PATH descriptor holds the folder without opening it for reading.
    const UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    stand_.add_script("mount", "echo \"mount: $2: wrong fs type.\" >&2\necho \"note: $2 as given\" >&2\nexit 32");
    const std::vector<std::string> shown{"mount", "/dev/sdz1", folder.string()};
    auto outcome = captured(
        [&] { return run_command_in(false, held.get(), {"mount", "/dev/sdz1", "/proc/self/fd/3/"}, shown, true); });
    ASSERT_FALSE(outcome.result);
    // The first line now names the folder by its shown path, while the "as given" note keeps
    // /proc/self/fd/3/. Both lines are joined into one error.
    EXPECT_EQ(outcome.result.error(),
              "mount: " + folder.string() + ": wrong fs type.\nnote: /proc/self/fd/3/ as given");
    EXPECT_EQ(outcome.out, "$ mount /dev/sdz1 " + folder.string() + "\n");
    // The call was made from inside the held folder, recorded by its canonical path, with the
    // arguments unchanged.
    EXPECT_EQ(stand_.calls_in("mount"),
              (std::vector<CallIn>{{fs::canonical(folder).string(), {"/dev/sdz1", "/proc/self/fd/3/"}}}));
}

// Puts something in place of standard input for the length of one test.
class StdinSwap {
public:
    // dup keeps a copy of the current standard input and dup2 puts fd in its place. The destructor
    // puts the copy back and closes it, and copying is deleted so that this happens once.
    explicit StdinSwap(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
    ~StdinSwap() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StdinSwap(const StdinSwap&) = delete;
    StdinSwap& operator=(const StdinSwap&) = delete;

private:
    int saved_;
};

struct Answer {
    const char* name;
    std::string typed;
    bool yes;
};
void PrintTo(const Answer& c, std::ostream* os) { *os << c.name; }

class ConfirmOnTerminal : public ::testing::TestWithParam<Answer> {};

// Bytes written to the pty master arrive on the slave as typed input. The slave is a terminal, so
// confirm asks, and the line is already waiting when it reads. The prompt goes to standard error
// with " [y/N] " after it.
TEST_P(ConfirmOnTerminal, AnswersYesOnlyToYOrYes) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string& typed = GetParam().typed;
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    bool answer;
    std::string err;
    {
        StdinSwap swap(slave);
        ::testing::internal::CaptureStderr();
        answer = confirm("Install them now?");
        err = ::testing::internal::GetCapturedStderr();
    }
    ::close(slave);
    ::close(master);
    EXPECT_EQ(answer, GetParam().yes);
    EXPECT_EQ(err, "Install them now? [y/N] ");
}

// Here y or yes in any case counts, with blanks around it trimmed, and anything else is no. \x04
// is the terminal's end-of-input key, invalid UTF-8 is no, and a later line is not looked at.
INSTANTIATE_TEST_SUITE_P(Cases, ConfirmOnTerminal,
                         ::testing::Values(Answer{"y", "y\n", true}, Answer{"Y", "Y\n", true},
                                           Answer{"YesWithNewline", "Yes\n", true},
                                           Answer{"YesWithBlanks", "  yes \t\n", true},
                                           Answer{"YES", "YES\n", true}, Answer{"ye", "ye\n", false},
                                           Answer{"YesPlease", "yes please\n", false},
                                           Answer{"n", "n\n", false}, Answer{"EmptyLine", "\n", false},
                                           Answer{"EndOfInput", "\x04", false},
                                           Answer{"InvalidUtf8", "y\xff\n", false},
                                           Answer{"OnlyTheFirstLineCounts", "n\ny\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each question uses up one typed line: "n" answers the first and "yes" the second, and both
// prompts appear in order.
TEST(Confirm, ReadsOneLinePerQuestion) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::write(master, "n\nyes\n", 6), 6);
    {
        StdinSwap swap(slave);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(confirm("First?"));
        EXPECT_TRUE(confirm("Second?"));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "First? [y/N] Second? [y/N] ");
    }
    ::close(slave);
    ::close(master);
}

// Standard input is a regular file, not a terminal, so confirm says no, prints no prompt and reads
// nothing.
TEST(Confirm, StandardInputFromAFileIsNoWithoutAsking) {
    TempDir tmp;
    test::write_file(tmp / "answer", "yes\n");
    int fd = ::open((tmp / "answer").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool answer;
    std::string err;
    {
        StdinSwap swap(fd);
        ::testing::internal::CaptureStderr();
        answer = confirm("Mount it read/write anyway?");
        err = ::testing::internal::GetCapturedStderr();
        // Nothing was read: the answer is still there for whoever reads next.
        char first = 0;
        // The first byte is still 'y', which shows confirm did not consume the file's answer.
        EXPECT_EQ(::read(STDIN_FILENO, &first, 1), 1);
        EXPECT_EQ(first, 'y');
    }
    ::close(fd);
    EXPECT_FALSE(answer);
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace tuvrek
