#include "app/ConsolePause.hpp"

#ifdef _WIN32

#include <cstdlib>

void pauseConsole() {
    // The command processor writes its own prompt and waits for a key; whether it could
    // run changes nothing for the program.
    static_cast<void>(std::system("pause"));
}

#else

#include <csignal>
#include <cerrno>
#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's mode before the pause, for the signal handler to put back.
termios savedMode;

const int interruptions[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restoreAndDie(int signal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void pauseConsole() {
    // Nobody is reading, or nobody can answer: waiting would only hang a pipe or a script.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &savedMode) != 0) return;

    std::cout << "Appuyez sur une touche pour continuer..." << std::flush;

    struct sigaction restoring {};
    restoring.sa_handler = restoreAndDie;
    sigemptyset(&restoring.sa_mask);
    struct sigaction previous[sizeof interruptions / sizeof interruptions[0]];
    for (std::size_t i = 0; i < sizeof interruptions / sizeof interruptions[0]; ++i)
        sigaction(interruptions[i], &restoring, &previous[i]);

    // One key, unechoed, without waiting for Enter. ISIG stays on, so Ctrl-C still
    // interrupts, and the handler above puts the terminal back before the program dies.
    termios oneKey = savedMode;
    oneKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &oneKey) == 0) {
        char key;
        while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
        }
        // TCSAFLUSH also drops the rest of a multi-byte key (an arrow sends three bytes),
        // which would otherwise land on the shell's command line.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedMode);
    }

    for (std::size_t i = 0; i < sizeof interruptions / sizeof interruptions[0]; ++i)
        sigaction(interruptions[i], &previous[i], nullptr);

    std::cout << std::endl;
}

#endif
