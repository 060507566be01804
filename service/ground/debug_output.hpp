#pragma once

// Debug output of the service (standard error).
void debug_output(const char* text);
