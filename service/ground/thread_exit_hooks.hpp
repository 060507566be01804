#pragma once
// Clean-up attached to the calling thread (cancel and wait events of the network layers), run
// first-added first when the thread ends.

#include "platform/thread_exit.hpp"

using platform::add_thread_exit_hook;
