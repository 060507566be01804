// The driver that a started service installs and starts on its first mount ("qmfs", a service of
// the service manager under the test's QUILLMAP_ROOT) outlives the service, as a driver does. Tests
// that let the service mount end it here.
#pragma once

#include <sys/types.h>

namespace testsupport {

// The driver's process id as the service manager records it, or 0 when it does not run.
pid_t driver_service_pid();

// Ends the driver process (SIGTERM, then SIGKILL after 5 s) and removes its service entry.
void stop_driver_service();

}  // namespace testsupport
