// The program at a terminal. With a person at the console, standard input and output both
// terminals, it must wait for one key after the transcript, like the Windows console, and
// leave the terminal as it found it however the wait ends. With either redirected it must
// neither prompt nor wait: nobody would see the prompt, or nobody could answer it.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include "support/GoldenTranscript.hpp"

namespace {

constexpr const char* prompt = PAUSE_PROMPT;

// How long the test waits for what it expects. The program needs milliseconds; this leaves
// room for a loaded machine and the sanitizers, and bounds a test that finds it hanging.
constexpr std::chrono::milliseconds patience(10000);

// The terminal turns each "\n" into "\r\n" on the way out.
std::string asTerminalShowsIt(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    return shown;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool isOneLine(const std::string& text) {
    return text.size() > 1 && text.find('\n') == text.size() - 1;
}

// Where the program's standard input comes from: its terminal, or a pipe that the test
// keeps open and never writes to, so that a program reading it would wait for ever.
enum class Input { terminal, pipe };
// Where its standard output goes: its terminal, a file, a pipe, or a second terminal.
enum class Output { terminal, file, pipe, otherTerminal };

// The demonstration program with a fresh pseudo-terminal as its controlling terminal and,
// unless told otherwise, as its standard input and output; standard error is a pipe. The
// test keeps the terminal's own end open, to read its mode and what is left in its input.
class Program {
public:
    Program(Input input, Output output) {
        if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return;
        tcgetattr(terminal, &initialMode);
        int inputEnds[2] = {-1, -1};
        int outputEnds[2] = {-1, -1};
        int errorEnds[2] = {-1, -1};
        int exitEnds[2] = {-1, -1};
        if (input == Input::pipe && pipe2(inputEnds, O_CLOEXEC) != 0) return;
        if (output == Output::file) {
            file = std::tmpfile();
            if (file == nullptr) return;
            outputEnds[1] = fileno(file);
        } else if (output == Output::pipe) {
            if (pipe2(outputEnds, O_CLOEXEC) != 0) return;
        } else if (output == Output::otherTerminal) {
            if (openpty(&outputEnds[0], &outputEnds[1], nullptr, nullptr, nullptr) != 0) return;
        }
        // The program's exit closes the only writing end of `exitEnds`, which wakes a poll
        // on the reading end: a wait for the exit that can time out.
        if (pipe2(errorEnds, O_CLOEXEC) != 0 || pipe2(exitEnds, O_CLOEXEC) != 0) return;
        for (const int kept : {master, terminal, outputEnds[0], outputEnds[1]}) {
            if (kept >= 0) fcntl(kept, F_SETFD, FD_CLOEXEC);
        }

        child = fork();
        if (child == 0) {
            login_tty(dup(terminal));
            if (inputEnds[0] >= 0) dup2(inputEnds[0], STDIN_FILENO);
            if (outputEnds[1] >= 0) dup2(outputEnds[1], STDOUT_FILENO);
            dup2(errorEnds[1], STDERR_FILENO);
            fcntl(exitEnds[1], F_SETFD, 0);
            execl(DEMO_PROGRAM, DEMO_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        for (const int childsOwn : {inputEnds[0], errorEnds[1], exitEnds[1]}) close(childsOwn);
        if (output != Output::file && outputEnds[1] >= 0) close(outputEnds[1]);
        inputWriter = inputEnds[1];
        channels[0] = {master, &shown};
        channels[1] = {output == Output::file ? -1 : outputEnds[0], &this->output};
        channels[2] = {errorEnds[0], &errors};
        channels[3] = {exitEnds[0], nullptr};
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    ~Program() {
        if (child > 0 && !waited) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (Channel& channel : channels) closeChannel(channel);
        for (const int fd : {terminal, inputWriter}) {
            if (fd >= 0) close(fd);
        }
        if (file != nullptr) static_cast<void>(std::fclose(file));
    }

    bool started() const { return child > 0; }

    // Reads what the program writes until `text` (one of the members below) ends with
    // `end`; false if it does not within the test's patience.
    bool waitUntilEndsWith(const std::string& text, const std::string& end) {
        return pumpUntil([&] { return endsWith(text, end); });
    }

    // Waits for the program to end and collects all it wrote; false if it does not end
    // within the test's patience (it is then killed with the test).
    bool finish() {
        if (!pumpUntil([&] { return exited; })) return false;
        waitpid(child, &status, 0);
        waited = true;
        // Pipes end once the program is gone. The terminal does not, since the test holds it
        // open, and what the program wrote last may still be on its way: a byte written on
        // the test's end comes out after all of it.
        pumpUntil([&] { return channels[1].fd < 0 && channels[2].fd < 0; });
        const char marker = '\x01';
        if (write(terminal, &marker, 1) == 1 && waitUntilEndsWith(shown, std::string(1, marker))) {
            shown.pop_back();
        }
        if (file != nullptr) {
            std::rewind(file);
            for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) output += static_cast<char>(c);
        }
        return true;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool stillRunning() {
        pump(std::chrono::milliseconds(0));
        return !exited;
    }

    // Closes the test's end of the second terminal: the program's end is hung up, and
    // every write to it fails from then on.
    void hangUpOutput() { closeChannel(channels[1]); }

    termios currentMode() const {
        termios mode{};
        tcgetattr(terminal, &mode);
        return mode;
    }

    // Bytes typed that nobody has read.
    int unreadInput() const {
        int count = -1;
        ioctl(terminal, FIONREAD, &count);
        return count;
    }

    termios initialMode{};
    std::string shown;   // what the terminal shows
    std::string output;  // standard output, when it is not the terminal
    std::string errors;  // standard error
    int status = 0;      // as waitpid gives it, once finish() has returned true

private:
    // One of the program's ways out; `text` collects it, or, for the exit watch, is null.
    struct Channel {
        int fd = -1;
        std::string* text = nullptr;
    };

    template <class Done>
    bool pumpUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left.count() <= 0) return false;
            pump(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
        return true;
    }

    // Waits up to `timeout` for any channel still open, and takes in what it has.
    void pump(std::chrono::milliseconds timeout) {
        pollfd ready[channelCount];
        for (std::size_t i = 0; i < channelCount; ++i) ready[i] = {channels[i].fd, POLLIN, 0};
        if (poll(ready, channelCount, static_cast<int>(timeout.count())) <= 0) return;
        for (std::size_t i = 0; i < channelCount; ++i) {
            if (ready[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(channels[i].fd, chunk, sizeof chunk);
            if (got > 0 && channels[i].text != nullptr) {
                channels[i].text->append(chunk, static_cast<std::size_t>(got));
            } else if (got <= 0) {
                if (channels[i].text == nullptr) exited = true;
                closeChannel(channels[i]);
            }
        }
    }

    static void closeChannel(Channel& channel) {
        if (channel.fd >= 0) close(channel.fd);
        channel.fd = -1;
    }

    int master = -1;
    int terminal = -1;
    int inputWriter = -1;
    std::FILE* file = nullptr;
    static constexpr std::size_t channelCount = 4;
    Channel channels[channelCount];
    pid_t child = -1;
    bool exited = false;
    bool waited = false;
};

void expectSameMode(const termios& actual, const termios& expected) {
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
    EXPECT_EQ(actual.c_cc[VTIME], expected.c_cc[VTIME]);
}

void expectExitStatus(int status, int expected) {
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), expected);
}

TEST(ConsolePause, WaitsForOneKeyAfterTheTranscript) {
    Program program(Input::terminal, Output::terminal);
    ASSERT_TRUE(program.started());
    const std::string expected = asTerminalShowsIt(goldenTranscript()) + prompt;
    program.waitUntilEndsWith(program.shown, prompt);
    EXPECT_EQ(program.shown, expected);
    EXPECT_TRUE(program.stillRunning()) << "the program must wait at the prompt";

    program.type("x");
    ASSERT_TRUE(program.finish()) << "the key did not end the wait";
    expectExitStatus(program.status, 0);
    EXPECT_EQ(program.shown, expected + "\r\n") << "the key is not echoed; the line is ended";
    EXPECT_EQ(program.errors, "");
    expectSameMode(program.currentMode(), program.initialMode);
}

// An arrow key sends three bytes, and the wait reads one: the other two must not be left
// for the shell to find on its command line.
TEST(ConsolePause, MultiByteKeyLeavesNothingInTheInput) {
    Program program(Input::terminal, Output::terminal);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitUntilEndsWith(program.shown, prompt));

    program.type("\x1b[A");
    ASSERT_TRUE(program.finish()) << "the key did not end the wait";
    expectExitStatus(program.status, 0);
    EXPECT_EQ(program.unreadInput(), 0) << "the rest of the key is still waiting to be read";
    expectSameMode(program.currentMode(), program.initialMode);
}

TEST(ConsolePause, InterruptAtThePromptRestoresTheTerminal) {
    Program program(Input::terminal, Output::terminal);
    ASSERT_TRUE(program.started());
    program.waitUntilEndsWith(program.shown, prompt);
    ASSERT_TRUE(program.stillRunning());
    ASSERT_EQ(program.currentMode().c_lflag & ICANON, 0U) << "the wait takes one key, not a line";

    program.type(std::string(1, static_cast<char>(program.initialMode.c_cc[VINTR])));
    ASSERT_TRUE(program.finish());
    ASSERT_TRUE(WIFSIGNALED(program.status));
    EXPECT_EQ(WTERMSIG(program.status), SIGINT);
    expectSameMode(program.currentMode(), program.initialMode);
}

struct Redirection {
    const char* shell;  // how it is typed at a shell
    Input input;
    Output output;
};

// No key is ever typed: a program that prompted and waited would not end.
void expectNeitherPromptNorWait(const Redirection& redirection) {
    Program program(redirection.input, redirection.output);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.finish()) << "the program waited although nobody can answer";
    expectExitStatus(program.status, 0);
    if (redirection.output == Output::terminal) {
        EXPECT_EQ(program.shown, asTerminalShowsIt(goldenTranscript())) << "the transcript and no prompt";
    } else {
        EXPECT_EQ(program.output, goldenTranscript()) << "the transcript and no prompt";
        EXPECT_EQ(program.shown, "");
    }
    EXPECT_EQ(program.errors, "");
    expectSameMode(program.currentMode(), program.initialMode);
}

TEST(ConsolePause, NeitherPromptsNorWaitsWhenRedirected) {
    const Redirection cases[] = {
        {"registry_demo > file", Input::terminal, Output::file},
        {"registry_demo | less", Input::terminal, Output::pipe},
        {"cat | registry_demo", Input::pipe, Output::terminal},
    };
    for (const Redirection& redirection : cases) {
        SCOPED_TRACE(redirection.shell);
        expectNeitherPromptNorWait(redirection);
    }
}

// Standard output on a terminal of its own (another window, say) that goes away while the
// program waits: what is written after the key is lost, and the exit status must say so.
TEST(ConsolePause, OutputLostDuringThePauseIsAFailure) {
    Program program(Input::terminal, Output::otherTerminal);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.waitUntilEndsWith(program.output, prompt));
    EXPECT_EQ(program.output, asTerminalShowsIt(goldenTranscript()) + prompt);

    program.hangUpOutput();
    program.type("x");
    ASSERT_TRUE(program.finish()) << "the key did not end the wait";
    expectExitStatus(program.status, 1);
    EXPECT_TRUE(isOneLine(program.errors)) << "standard error should hold one line, not:\n" << program.errors;
    EXPECT_EQ(program.shown, "");
}

}  // namespace
