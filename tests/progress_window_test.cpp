// The progress window end to end: the real service with its progress bridge switched on, its
// driver, a WebDAV drive on Apache and an FTP drive on vsftpd, and the user's window (the host and
// the real plug-in, offscreen) attached over the command pipe. Files copied to and from the drives
// show as rows that fill and go; Alt+Delete on a row cancels that upload in the service, and the
// row stays, saying so, until the upload has stopped.

#include "platform/registry.hpp"
#include "progress/progress_host.hpp"
#include "progress/xlist_ctrl.hpp"
#include "service/ground/settings.hpp"
#include "tests/drive/quillmap_drive.hpp"
#include "tests/support/dav_server.hpp"
#include "tests/support/ftp_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pr = progress_records;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Content that differs from block to block, so a misplaced block shows.
std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char((i * 7 + i / 4096) & 0xFF);
    return s;
}

void WriteFile(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits up to twenty seconds for the condition.
bool WaitFor(const std::function<bool()>& done)
{
    const auto until = clock_type::now() + 20s;
    while (!done()) {
        if (clock_type::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::size_t Count(const std::string& text, std::string_view what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

bool EndsWith(const std::u16string& s, std::u16string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ProgressWindow : public testing::Test {
protected:
    void SetUp() override
    {
        if (auto missing = testsupport::quillmap_drive_host::missing_prerequisite(); !missing.empty())
            GTEST_SKIP() << missing;
        host_ = std::make_unique<testsupport::quillmap_drive_host>();
        // The bridge is read at service start: switch it on and start again.
        auto key = platform::registry_key::create(platform::registry_hive::local_machine, service_settings_key);
        ASSERT_TRUE(key);
        key->set_dword("EnableProgressWindow", 1);
        host_->stop_service();
        ASSERT_EQ(host_->start_service(), 0);
        ASSERT_TRUE(host_->service_running());
    }

    void TearDown() override
    {
        if (window_) window_->Operations().DestroyProgressWindow(nullptr);
        window_.reset();
        host_.reset();
    }

    // The user's window: attached, the plug-in loaded, and shown on the service's word.
    void OpenWindow()
    {
        std::string why;
        window_ = ProgressHost::Attach(why);
        ASSERT_TRUE(window_) << why;
        ASSERT_TRUE(window_->LoadPlugin(QM_QMGUI, why)) << why;
        ASSERT_TRUE(ProgressHost::RequestShow());
        ASSERT_TRUE(Serve([&] { return List() && List()->window()->isVisible(); }, 10s));
    }

    static QTreeWidget* List()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "IDD_PROGRESS_DLG") return w->findChild<QTreeWidget*>("c1012");
        return nullptr;
    }
    static int RowOf(std::uint32_t serial)
    {
        const auto handle = reinterpret_cast<quintptr>(ProgressHost::HandleOf(serial));
        QTreeWidget* list = List();
        for (int row = 0; list && row < list->topLevelItemCount(); ++row)
            if (list->topLevelItem(row)->data(0, CXListCtrl::role_data).value<quintptr>() == handle) return row;
        return -1;
    }
    static int PercentOf(int row)
    {
        return List()->model()->index(row, 1).data(CXListCtrl::role_percent).toInt();
    }

    // Hands the service's records to the window (each then to on_record) and serves Qt's events
    // until done holds.
    bool Serve(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s)
    {
        const auto until = clock_type::now() + limit;
        while (!done()) {
            if (clock_type::now() > until || window_->Gone()) return false;
            if (auto record = window_->ServeOne(10)) {
                if (on_record) on_record(*record);
            }
            QCoreApplication::processEvents();
        }
        return true;
    }

    // What the window saw of one file's transfers.
    struct Watch {
        std::u16string name_tail;
        std::uint32_t kind = 0;
        std::optional<std::uint32_t> serial;
        bool row_at_begin = false;
        std::vector<int> percents;  // the row's percent after each update
        bool ended = false;
        bool row_after_end = false;
        bool cancelled_asked = false;
        // Only an upload whose size is known as it begins: a file uploaded while it is written
        // is measured against its size so far, and goes up again after its close when its
        // stream was cut (that row then goes on from the figure the cut one reached).
        bool sized = false;
    };
    void Follow(Watch& w)
    {
        on_record = [this, &w](const pr::service_record& r) {
            if (auto* b = std::get_if<pr::begin_event>(&r); b && !w.serial && b->item_kind == w.kind &&
                                                            EndsWith(b->name, w.name_tail) && (!w.sized || b->total > 0)) {
                w.serial = b->serial;
                w.row_at_begin = RowOf(b->serial) >= 0;
                // The figure it begins at counts: from there it never goes back.
                if (w.row_at_begin) w.percents.push_back(PercentOf(RowOf(b->serial)));
            } else if (auto* u = std::get_if<pr::update_event>(&r); u && w.serial == u->serial) {
                if (int row = RowOf(u->serial); row >= 0) w.percents.push_back(PercentOf(row));
            } else if (auto* c = std::get_if<pr::network_cancelled_event>(&r); c && w.serial == c->serial) {
                w.cancelled_asked = true;
            } else if (auto* e = std::get_if<pr::end_event>(&r); e && w.serial == e->serial) {
                w.ended = true;
                w.row_after_end = RowOf(e->serial) >= 0;
            }
            if (List() && w.kind != qmgui::item_upload && List()->topLevelItemCount() != 0) rows_for_others = true;
        };
    }

    std::unique_ptr<testsupport::quillmap_drive_host> host_;
    std::unique_ptr<ProgressHost> window_;
    std::function<void(const pr::service_record&)> on_record;
    bool rows_for_others = false;
};

TEST_F(ProgressWindow, OnAWebDavDriveUploadsGetRowsThatGoAndDownloadsNone)
{
    if (!testsupport::dav_server::installed(testsupport::dav_server::kind::apache)) GTEST_SKIP() << "no Apache";
    testsupport::dav_server server(testsupport::dav_server::kind::apache);
    const std::string down = Pattern(6 << 20);
    server.write_file("down.bin", down);
    const fs::path drive = host_->root() / "drives" / "dav";
    ASSERT_EQ(host_->mount_dav(drive, server), 0);
    OpenWindow();

    Watch read { u"down.bin", qmgui::item_read };
    Follow(read);
    std::string read_back;
    std::thread reader([&] { read_back = ReadFile(drive / "down.bin"); });
    EXPECT_TRUE(Serve([&] { return read.ended; }));
    reader.join();
    EXPECT_EQ(read_back, down);
    EXPECT_TRUE(read.serial) << "the download was reported";
    EXPECT_FALSE(rows_for_others) << "a download gets no row";

    const std::string up = Pattern(24 << 20);
    Watch upload { u"up.bin", qmgui::item_upload };
    Follow(upload);
    std::thread writer([&] { WriteFile(drive / "up.bin", up); });
    EXPECT_TRUE(Serve([&] { return upload.ended; }));
    writer.join();
    EXPECT_TRUE(upload.row_at_begin) << "a row as the upload began";
    ASSERT_FALSE(upload.percents.empty());
    EXPECT_EQ(upload.percents.front(), 0) << "a new file's row starts from nothing";
    EXPECT_GE(upload.percents.back(), 90) << "a file going up as it is written is measured against its size so far";
    EXPECT_TRUE(std::is_sorted(upload.percents.begin(), upload.percents.end()));
    EXPECT_FALSE(upload.row_after_end) << "the row goes with the upload";
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_TRUE(Serve([&] { return ReadFile(server.disk_path("up.bin")) == up; }, 10s));
}

TEST_F(ProgressWindow, OnAnFtpDriveRowsFillAndAltDeleteCancelsTheUpload)
{
    // Each transfer at 8 MB/s: slow enough to watch and to cancel. The files are larger than the
    // socket buffers take in at once, or the sender would see its whole file gone at the start.
    constexpr std::uint32_t rate = 8 << 20;
    testsupport::temp_folder site("qm-progress");
    testsupport::ftp_server server({ testsupport::ftp_server_kind::vsftpd, site.path, false, true, rate });
    testsupport::ftp_site login { server.url("/"), server.account().name, server.account().password };
    const fs::path drive = host_->root() / "drives" / "ftp";
    ASSERT_EQ(host_->mount_ftp(drive, login), 0);
    OpenWindow();

    // Each file goes up once, as it is written: the writer waits for an upload that moves.
    const std::string first = Pattern(3 * rate);
    Watch upload { u"first.bin", qmgui::item_upload };
    Follow(upload);
    std::jthread writer([&] { WriteFile(drive / "first.bin", first); });
    EXPECT_TRUE(Serve([&] { return upload.ended; }));
    writer.join();
    ASSERT_TRUE(upload.row_at_begin);
    ASSERT_GE(upload.percents.size(), 5u) << "a three-second upload reports as it goes";
    EXPECT_TRUE(std::is_sorted(upload.percents.begin(), upload.percents.end()));
    EXPECT_GE(upload.percents.back(), 90);
    EXPECT_LE(upload.percents.back(), 100);
    EXPECT_FALSE(upload.row_after_end);
    EXPECT_TRUE(Serve([&] { return ReadFile(site.path / "first.bin") == first; }, 10s));

    // The next one is cancelled from its row once it has started moving.
    Watch cancelled { u"second.bin", qmgui::item_upload };
    Follow(cancelled);
    const std::string second = Pattern(4 * rate);
    std::jthread second_writer([&] { WriteFile(drive / "second.bin", second); });
    // Moving: bytes of this upload are on the server (a row that goes on from a cut stream's
    // figure shows more than 0 before it sends anything). An FTP upload goes to a temporary name
    // in the same folder until it is complete.
    const auto bytes_arrived = [&] {
        std::error_code error;
        for (const auto& e : fs::directory_iterator(site.path, error)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".qm-upload-") && e.file_size(error) > 0 && !error)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(Serve([&] { return cancelled.percents.size() > 1 && bytes_arrived(); }));
    const int row = RowOf(*cancelled.serial);
    ASSERT_GE(row, 0);
    QTreeWidget* list = List();
    list->setCurrentItem(list->topLevelItem(row));
    QTest::keyClick(list, Qt::Key_Delete, Qt::AltModifier);
    const auto label = [&] {
        const int at = RowOf(*cancelled.serial);
        return at < 0 ? QString() : list->model()->index(at, 1).data(CXListCtrl::role_message).toString();
    };
    EXPECT_EQ(label(), "Cancelling...") << "the row stays, saying so, while the upload stops";
    const auto at_cancel = clock_type::now();
    bool row_stayed = true;
    EXPECT_TRUE(Serve([&] {
        if (!cancelled.ended && label() != "Cancelling...") row_stayed = false;
        return cancelled.ended;
    }));
    EXPECT_TRUE(row_stayed) << "the row said it was being cancelled until its upload ended";
    EXPECT_LT(clock_type::now() - at_cancel, 1500ms) << "the upload stopped well before its four seconds";
    EXPECT_TRUE(cancelled.cancelled_asked) << "the service asked the window after the cancel";
    std::error_code error;
    const auto size_then = fs::file_size(site.path / "second.bin", error);
    EXPECT_TRUE(error || size_then < second.size());
    second_writer.join();

    // Not sent again by itself: the data are kept in the owner's recovery folder, and the window
    // says where.
    std::optional<std::string> kept;
    on_record = [&](const pr::service_record& r) {
        if (auto* f = std::get_if<pr::network_fail_event>(&r); f && f->text.find("second.bin") != std::string::npos)
            kept = f->text;
    };
    ASSERT_TRUE(Serve([&] { return kept.has_value(); }, 30s));
    const std::string told = "Not on the server; kept in ";
    ASSERT_TRUE(kept->starts_with(told)) << *kept;
    EXPECT_EQ(ReadFile(kept->substr(told.size())), second);
    EXPECT_NE(ReadFile(site.path / "second.bin"), second);
}

TEST_F(ProgressWindow, TheProgramStaysAttachedUntilTheServiceGoesAndAnotherStartShowsIt)
{
    const testsupport::temp_folder logs("qm-progress-log");
    testsupport::child_process window({ QM_QMPROGRESS }, (logs.path / "first.log").string());
    // Waited for by its own word: a probe attaching meanwhile would take the place it is after.
    const auto until = clock_type::now() + 20s;
    while (window.running() && clock_type::now() < until &&
           ReadFile(logs.path / "first.log").find("attached to the service") == std::string::npos)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(ReadFile(logs.path / "first.log").find("attached to the service"), std::string::npos)
        << ReadFile(logs.path / "first.log");
    std::string why;
    EXPECT_FALSE(ProgressHost::Attach(why)) << "the service turns a second window away";
    // Offscreen there is no hot key to grab: the log says so once, and how the window is reached.
    const std::string no_key = "the hot key Ctrl+Alt+N cannot be used here: the display is not an X11 display "
                               "(offscreen); starting qmprogress again shows the window";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(logs.path / "first.log").find(no_key) != std::string::npos; }))
        << ReadFile(logs.path / "first.log");
    EXPECT_EQ(Count(ReadFile(logs.path / "first.log"), "hot key"), 1u);

    // A second start asks the service to show the attached window and ends.
    pid_t pid = 0;
    char* argv[] = { const_cast<char*>(QM_QMPROGRESS), nullptr };
    ASSERT_EQ(::posix_spawn(&pid, QM_QMPROGRESS, nullptr, nullptr, argv, environ), 0);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(window.running());

    host_->stop_service();
    const auto gone_by = clock_type::now() + 20s;
    while (window.running() && clock_type::now() < gone_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(window.running()) << "the window ends with the service";
}

TEST_F(ProgressWindow, OnAnX11DisplayCtrlAltNHidesAndShowsTheWindow)
{
    const testsupport::xvfb display;
    const testsupport::temp_folder logs("qm-progress-log");
    // The program on the X server; this test's own window stays offscreen.
    ::setenv("DISPLAY", display.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    testsupport::child_process window({ QM_QMPROGRESS }, (logs.path / "window.log").string());
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(logs.path / "window.log").find("the hot key Ctrl+Alt+N shows and hides the window")
            != std::string::npos;
    })) << ReadFile(logs.path / "window.log");
    auto shown = [&] {
        return testsupport::run_on_display(display.display(),
                                           { "/usr/bin/xdotool", "search", "--onlyvisible", "--class", "qmprogress" })
            == 0;
    };
    ASSERT_TRUE(WaitFor(shown)) << "the window shows as the program starts";
    for (bool after : { false, true }) {
        ASSERT_EQ(testsupport::run_on_display(display.display(), { "/usr/bin/xdotool", "key", "ctrl+alt+n" }), 0);
        EXPECT_TRUE(WaitFor([&] { return shown() == after; })) << after;
    }
    EXPECT_TRUE(window.running());
}

} // namespace
