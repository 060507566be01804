// qmfs: the file-system driver. Serves the device socket and the drive pipe until SIGTERM or
// SIGINT, or until its service is gone, then lets every volume go.

#include "driver/daemon.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main()
{
    // Every read's data arrive in a reply of up to a megabyte, allocated by whichever thread reads
    // the pipe and freed on the FUSE thread that answers: from the heap and kept there, they are not
    // mapped afresh and faulted in page by page for each reply.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // Every thread inherits the blocked set; only sigwait below takes these signals.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto d = std::make_unique<qmfs::daemon>();
    if (auto ec = d->start()) {
        std::fprintf(stderr, "qmfs: cannot serve: %s\n", ec.message().c_str());
        return 1;
    }
    std::fprintf(stderr, "qmfs: ready\n");
    int sig = 0;
    sigwait(&set, &sig);
    if (!d->stop(3000)) {
        // Volumes with open files keep serving threads; the kernel ends their sessions with us.
        std::fprintf(stderr, "qmfs: volumes still in use at exit\n");
        std::fflush(stderr);
        _exit(0);
    }
    return 0;
}
