/*
 * Program entry: run() does the work and gives the exit code.
 */
#include "lib/run.h"

int main(int argc, char** argv) { return tw::shell::run(argc, argv); }
