#pragma once
// The crash hook: on a fatal signal the hook runs once, on its own stack, and the signal is raised
// again with its default action. The hook may only do async-signal-safe work.

void install_crash_hook(void (*hook)());
