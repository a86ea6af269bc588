/*
 * Hands the process arguments to the host and returns its exit code.
 */
#include "host/host.h"

int main(int argc, char** argv) { return kolv::host::run(argc, argv); }
