// The program on a terminal: after the transcript it must wait for one key, like the
// Windows console, and leave the terminal as it found it however the wait ends.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "support/GoldenTranscript.hpp"

namespace {

constexpr const char* prompt = "Appuyez sur une touche pour continuer...";

// The terminal turns each "\n" into "\r\n" on the way out.
std::string asTerminalShowsIt(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

// The demonstration program with a fresh pseudo-terminal as its standard input, output
// and controlling terminal. The test keeps the terminal's own end open to read its mode.
class ProgramOnTerminal {
public:
    ProgramOnTerminal() {
        if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return;
        tcgetattr(terminal, &initialMode);
        child = fork();
        if (child == 0) {
            close(master);
            login_tty(dup(terminal));
            execl(DEMO_PROGRAM, DEMO_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ProgramOnTerminal(const ProgramOnTerminal&) = delete;
    ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

    ~ProgramOnTerminal() {
        if (child > 0 && !waited) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (master >= 0) close(master);
        if (terminal >= 0) close(terminal);
    }

    bool started() const { return child > 0; }

    // Reads what the program writes until `expected` has appeared at the end or nothing
    // more comes for a generous while.
    std::string readUntil(const std::string& expected) {
        while (received.size() < expected.size() ||
               received.compare(received.size() - expected.size(), expected.size(), expected) != 0) {
            if (!readSome(10000)) break;
        }
        return received;
    }

    // Waits for the program to end, then collects what it wrote last. The test's own
    // open end of the terminal keeps it from signalling end of file, so don't wait for one.
    int finish() {
        waitpid(child, &status, 0);
        waited = true;
        while (readSome(0)) {}
        return status;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool stillRunning() { return waitpid(child, &status, WNOHANG) == 0; }

    termios currentMode() const {
        termios mode{};
        tcgetattr(terminal, &mode);
        return mode;
    }

    termios initialMode{};
    std::string received;

private:
    bool readSome(int timeoutMs) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0) return false;
        char chunk[4096];
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) return false;
        received.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int master = -1;
    int terminal = -1;
    pid_t child = -1;
    int status = 0;
    bool waited = false;
};

void expectSameMode(const termios& actual, const termios& expected) {
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
}

TEST(ConsolePause, WaitsForOneKeyAfterTheTranscript) {
    ProgramOnTerminal program;
    ASSERT_TRUE(program.started());
    const std::string expected = asTerminalShowsIt(goldenTranscript()) + prompt;
    EXPECT_EQ(program.readUntil(prompt), expected);
    EXPECT_TRUE(program.stillRunning()) << "the program must wait at the prompt";

    program.type("x");
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(program.received, expected + "\r\n") << "the key is not echoed; the line is ended";
    expectSameMode(program.currentMode(), program.initialMode);
}

TEST(ConsolePause, InterruptAtThePromptRestoresTheTerminal) {
    ProgramOnTerminal program;
    ASSERT_TRUE(program.started());
    program.readUntil(prompt);
    ASSERT_TRUE(program.stillRunning());
    ASSERT_EQ(program.currentMode().c_lflag & ICANON, 0U) << "the wait takes one key, not a line";

    program.type(std::string(1, static_cast<char>(program.initialMode.c_cc[VINTR])));
    const int status = program.finish();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    expectSameMode(program.currentMode(), program.initialMode);
}

}  // namespace
