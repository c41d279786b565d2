/*
 * Hands the command line to runKelvane and returns its status.
 */
#include "cli/root_command.h"

int main(int argc, char** argv) { return kelvane::cli::runKelvane(argc, argv); }
