/*
 * Writes text straight to standard error, with no buffering.
 */
#include "service/ground/debug_output.hpp"

#include <cstring>
#include <unistd.h>

void debug_output(const char* text) { ::write(STDERR_FILENO, text, std::strlen(text)); }
