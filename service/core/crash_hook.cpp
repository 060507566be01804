/*
 * Installs one hook for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The handler runs on a 64 KiB
 * alternate stack, so a fault caused by stack exhaustion can still run it.
 */
#include "service/core/crash_hook.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace {

std::atomic<void (*)()> crash_hook { nullptr };
std::atomic_flag ran = ATOMIC_FLAG_INIT;

void on_fatal_signal(int sig)
{
    // The flag lets only the first fatal signal run the hook, even when several threads fault at
    // once.
    if (!ran.test_and_set()) {
        if (auto hook = crash_hook.load()) hook();
    }
    // SA_RESETHAND restored the default action: this ends the process as the signal would have.
    ::raise(sig);
}

} // namespace

void install_crash_hook(void (*hook)())
{
    crash_hook = hook;
    static char alternate[64 * 1024];
    stack_t stack {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int sig : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        ::sigaction(sig, &action, nullptr);
}
