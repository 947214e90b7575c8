// Process entry of tessivar-engine: everything else is in main/command.cpp so
// the tests run the same code.
#include "main/command.hpp"

int main(int argc, char** argv) { return tessivar::main::main(argc, argv); }
