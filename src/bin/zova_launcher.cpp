// zova-launcher: the desktop program.
#include "shell/shell.hpp"

int main() { launcher_lib::run(); }
