/*
 * Passes the process arguments straight to app_main and returns its exit code.
 */
#include "shell/main.h"

int main(int argc, char** argv) { return quillmat::shell::app_main(argc, argv); }
