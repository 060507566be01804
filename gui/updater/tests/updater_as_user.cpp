// The updater as the GUI program runs it, for tests that run it as a desktop user (not root): one
// reported check of the install folder given, an update accepted at once. Prints "handed over" and
// exits 0 once the swapper has taken over; prints "outcome TEXT FLAG" and exits 2 when the check
// reported an outcome instead; exits 3 when nothing came within a minute.

#include "gui/updater/updater.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace {

class outcome_owner : public updater::update_owner {
public:
    void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override
    {
        if (message != updater::wm_update_outcome) return; // the exit command: the process ends anyway
        std::lock_guard g(mu_);
        outcome_ = { wparam, lparam };
        cv_.notify_all();
    }
    std::optional<std::pair<std::uintptr_t, std::intptr_t>> wait()
    {
        std::unique_lock g(mu_);
        cv_.wait_for(g, std::chrono::minutes(1), [&] { return outcome_.has_value(); });
        return outcome_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::pair<std::uintptr_t, std::intptr_t>> outcome_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 64;
    outcome_owner owner;
    updater::updater_config config;
    config.install_folder = argv[1];
    config.launch.answer_limit = std::chrono::seconds(20);
    config.end_process = [] {
        std::puts("handed over");
        std::fflush(stdout);
        std::_Exit(0); // the pipe goes with the process, and the swapper goes on
    };
    updater::CUpdater updater(owner, [](updater::update_user& user) {
        user.accepted = true;
        user.DetachProgressSink(); // no dialog: nobody waits for one to close
    }, config);
    updater.Check(true);
    const auto outcome = owner.wait();
    if (!outcome) return 3;
    std::printf("outcome %ju %jd\n", static_cast<std::uintmax_t>(outcome->first), static_cast<std::intmax_t>(outcome->second));
    std::fflush(stdout);
    std::_Exit(2);
}
