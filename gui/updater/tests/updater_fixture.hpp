#pragma once
// The updater's test bench: a private root (QUILLMAP_ROOT and TMPDIR), an install folder holding
// an old program and a swapper stand-in that records how it was started, a signing key set as the
// configured one, an owner that records the posted messages and a stand-in for the update dialog.

#include "gui/updater/tests/versioned_program.hpp"
#include "gui/updater/updater.hpp"
#include "platform/message_pipe.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"
#include "update/gui_pipe.hpp"
#include "update/tests/update_fixture.hpp"
#include "update/update_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

namespace updater::test {

namespace fs = std::filesystem;
using update::test::read_file;
using update::test::sha256_hex;
using update::test::signing_key;
using update::test::write_file;

using message = std::tuple<std::uint32_t, std::uintptr_t, std::intptr_t>;

class recording_owner : public update_owner {
public:
    void Post(std::uint32_t m, std::uintptr_t w, std::intptr_t l) override
    {
        std::lock_guard g(mu_);
        messages_.emplace_back(m, w, l);
        cv_.notify_all();
    }
    // The messages once `n` have come (or after a minute: a loaded machine may be slow to post).
    std::vector<message> wait_for(std::size_t n)
    {
        std::unique_lock g(mu_);
        cv_.wait_for(g, std::chrono::minutes(1), [&] { return messages_.size() >= n; });
        return messages_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<message> messages_;
};

// One file of the update set as the server offers it.
struct offered_file {
    std::string name;
    std::string bytes;          // what the list's digest is taken of
    std::string section;        // further lines of the file's section (VERSION, REL, SERVICE, TIME)
    bool packed = true;         // offered as name.bz2
    bool plain = true;          // offered as name
    std::string served_bytes {}; // bytes the server really holds, when not `bytes`
};

inline std::string list_text(const std::vector<offered_file>& files)
{
    std::ostringstream ini;
    ini << "[FILES]\r\n";
    for (std::size_t i = 0; i < files.size(); ++i) ini << i + 1 << "=" << files[i].name << "\r\n";
    for (const auto& f : files)
        ini << "[" << f.name << "]\r\n" << f.section << "SHA256=" << sha256_hex(f.bytes) << "\r\nSIZE=" << f.bytes.size()
            << "\r\n";
    return ini.str();
}

inline std::string signature_of(const signing_key& key, const std::string& text)
{
    const auto s = key.sign(text);
    return std::string(s.begin(), s.end());
}

// The new program file the update sets offer.
inline const std::string& new_gui()
{
    static const std::string bytes = update::test::sample_bytes(300 * 1024, 1);
    return bytes;
}

class updater_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        tmp_ = root_.path() / "tmp";
        install_ = root_.path() / "install";
        fs::create_directories(tmp_);
        fs::create_directories(install_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        update::test::set_configured_key(key_.public_hex());
        // The installed swapper stand-in records how it was started.
        write_file(install_ / "qmswapper", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/swapper.args\"\n", 0755);
        test::make_versioned_program(install_ / "quillmap", test::english_record("1, 0, 0, 1"));
    }

    void TearDown() override
    {
        updater_.reset();
        ::unsetenv("TMPDIR");
    }

    static void set_base(const std::string& url)
    {
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, update::settings_key);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_string(base_address_value, std::u16string(url.begin(), url.end())));
    }

    // Starts the updater; `accept` answers the ask, `cancel` makes the dialog cancel.
    void start(bool accept, bool cancel = false)
    {
        updater_config config;
        config.install_folder = install_;
        config.limits.stall = std::chrono::seconds(1);
        config.end_process = [this] {
            const auto folders = update_folders();
            std::error_code ec;
            pipe_held_ = folders.size() == 1
                && platform::message_pipe::connect(update::gui_pipe_path(folders[0]), ec).valid();
            swapper_started_ = !swapper_records_ || update::test::wait_for_file(install_ / "swapper.args");
            ended_ = true;
        };
        updater_ = std::make_unique<CUpdater>(
            owner_,
            [this, accept, cancel](CUpdater::user_t& user) {
                ++asked_;
                user.accepted = accept;
                if (accept) run_dialog(user, cancel);
            },
            config);
    }

    // A stand-in for the update dialog on its own thread: it records the progress and goes away at
    // 100 or on a failure, or cancels soon after it opened.
    void run_dialog(CUpdater::user_t& user, bool cancel)
    {
        if (dialog_.joinable()) dialog_.join();
        dialog_ = std::thread([this, &user, cancel] {
            std::mutex mu;
            std::condition_variable cv;
            std::deque<int> values;
            user.SetProgressSink([&](int p) {
                std::lock_guard g(mu);
                values.push_back(p);
                cv.notify_all();
            });
            std::unique_lock g(mu);
            for (bool done = false; !done;) {
                if (cancel) {
                    cv.wait_for(g, std::chrono::milliseconds(300));
                    user.Cancel();
                    break;
                }
                cv.wait(g, [&] { return !values.empty(); });
                const int v = values.front();
                values.pop_front();
                progress_.push_back(v);
                done = v == 100 || v < 0;
            }
            g.unlock();
            user.DetachProgressSink();
        });
    }

    // Ends the updater, which first finishes the check it runs.
    void finish()
    {
        updater_.reset();
        if (dialog_.joinable()) dialog_.join();
    }

    std::vector<fs::path> update_folders() const
    {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().starts_with("qmudp")) out.push_back(e.path());
        return out;
    }

    std::string log() const { return read_file(tmp_ / "qm_update.log"); }

    void expect_failure_reported(std::string_view text)
    {
        updater_->Check(true);
        const auto messages = owner_.wait_for(1);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], message(wm_update_outcome, text_update_failed, 1));
        finish();
        EXPECT_NE(log().find("] Update failed. " + std::string(text) + "\n"), std::string::npos) << log();
        EXPECT_TRUE(update_folders().empty());
        EXPECT_FALSE(ended_);
    }

    update::test::temp_root root_;
    fs::path tmp_, install_;
    signing_key key_;
    recording_owner owner_;
    std::unique_ptr<CUpdater> updater_;
    std::thread dialog_;
    std::vector<int> progress_;
    std::atomic<int> asked_ { 0 };
    bool swapper_records_ = true; // the installed swapper is the stand-in
    std::atomic<bool> pipe_held_ { false }, swapper_started_ { false }, ended_ { false };
};


} // namespace updater::test
