/*
 * Hands the process to run(), which ends it with the exit status.
 */
#include "lib/startup.hpp"

int main() { korvane::run(); }
