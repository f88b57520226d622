// pauseConsole: lets the person at the console read the transcript before the window goes.
// The one place where the program speaks to its platform rather than to standard C++.
#ifndef APP_CONSOLEPAUSE_HPP
#define APP_CONSOLEPAUSE_HPP

// On Windows, runs the command processor's "pause" and ignores its result. Elsewhere no
// shell is spawned: when standard input and output are both terminals, writes
// "Appuyez sur une touche pour continuer..." and waits for one key, the terminal's mode
// restored afterwards (also when interrupted); otherwise returns at once, writing nothing.
void pauseConsole();

#endif  // APP_CONSOLEPAUSE_HPP
