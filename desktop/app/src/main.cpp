// DeskConsole, the desktop program.
#include "app/DeskConsoleMain.h"

int main(int argc, char** argv) { return DeskConsoleMain(argc, argv); }
