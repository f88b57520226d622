#include "app/ConsolePause.hpp"

#ifdef _WIN32

#include <cstdlib>

void pauseConsole() {
    // The command processor writes its own prompt and waits for a key; whether it could
    // run changes nothing for the program.
    static_cast<void>(std::system("pause"));
}

#else

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iostream>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's mode before the pause, for the signal handler to put back.
termios savedMode;

const int interruptions[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restoreAndDie(int signal) {
    // Nothing is left to do if these fail: the program is on its way out.
    static_cast<void>(tcsetattr(STDIN_FILENO, TCSANOW, &savedMode));
    static_cast<void>(std::signal(signal, SIG_DFL));
    static_cast<void>(std::raise(signal));
}

}  // namespace

void pauseConsole() {
    // Nobody is reading, or nobody can answer: waiting would only hang a pipe or a script.
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) return;
    if (tcgetattr(STDIN_FILENO, &savedMode) != 0) return;

    struct sigaction restoring {};
    restoring.sa_handler = restoreAndDie;
    sigemptyset(&restoring.sa_mask);
    struct sigaction previous[std::size(interruptions)];
    for (std::size_t i = 0; i < std::size(interruptions); ++i)
        sigaction(interruptions[i], &restoring, &previous[i]);

    // One key, unechoed, without waiting for Enter. ISIG stays on, so Ctrl-C still
    // interrupts, and the handler above puts the terminal back before the program dies.
    // The prompt comes only once the terminal is ready, so a key pressed at the prompt is
    // never echoed or held back for a whole line.
    termios oneKey = savedMode;
    oneKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &oneKey) == 0) {
        std::cout << "Appuyez sur une touche pour continuer..." << std::flush;
        char key = 0;
        while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {}
        // TCSAFLUSH also drops the rest of a multi-byte key (an arrow sends three bytes),
        // which would otherwise land on the shell's command line.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedMode);
        std::cout << std::endl;
    }

    for (std::size_t i = 0; i < std::size(interruptions); ++i)
        sigaction(interruptions[i], &previous[i], nullptr);
}

#endif
