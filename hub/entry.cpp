// The process entry of tessivar-hub: everything else is the shell's.
#include "shell/shell.hpp"

int main(int argc, char** argv) { return tessivar::shell::run(argc, argv); }
