// Uploads while an application writes: a file whose size is set first and that is then written
// from its start, or a file written in order from empty, goes up during the writes; anything else
// ends the stream, and the file still reaches the server whole after cleanup.

#include "service/cache/tests/tree_fixture.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace filesys::testing {
namespace {

using namespace std::chrono_literals;
using op = fake_network_layer::op;

std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Ways an upload fails: set up before the stream's first write, or after it.
struct upload_failure {
    const char* name;
    std::function<void(fake_network_layer&)> before_first;
    std::function<void(fake_network_layer&)> after_first;
};

std::vector<upload_failure> upload_failures()
{
    return {
        {"the server refuses the upload", [](fake_network_layer& l) { l.fail_next(op::op_upload, 1); },
         [](fake_network_layer&) {}},
        {"the server fails midway", [](fake_network_layer&) {}, [](fake_network_layer& l) { l.set_down(true); }},
    };
}

class writer : public tree_test {
protected:
    void configure(geometry_config& c) override
    {
        c.allow_synchronous_upload = true;
        c.stream_idle_ms = idle_ms_;
    }

    // A new file of that size, open for writing: what a copy does before its first write.
    file* sized(const std::u16string& name, uint64_t size)
    {
        file* f = open_file(name, 3, 0x10);
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            EXPECT_TRUE(geo_->set_size(f, size));
        }
        return f;
    }

    // Writes data[from, to) in pieces of `piece` bytes.
    void write_range(file* f, const std::string& data, std::size_t from, std::size_t to, std::size_t piece)
    {
        for (std::size_t at = from; at < to; at += piece) {
            std::size_t n = std::min(piece, to - at);
            ASSERT_TRUE(write(f, at, data.substr(at, n))) << "at " << at;
        }
    }

    // Writes each file whole from a thread of its own (closing it there when asked) while another
    // thread reads a file beside them.
    void write_beside_a_reader(const std::vector<file*>& files, const std::vector<std::string>& datas, bool close)
    {
        file* other = open_file(u"\\b.txt");
        ASSERT_NE(other, nullptr);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done)
                EXPECT_EQ(read_all(other), "bee contents");
        });
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < files.size(); ++i)
            threads.emplace_back([&, i] {
                write_range(files[i], datas[i], 0, datas[i].size(), 16384 + 4096 * i);
                if (close)
                    close_handle(files[i], true);
            });
        for (auto& t : threads)
            t.join();
        done = true;
        reader.join();
        close_handle(other);
    }

    void finish(file* f)
    {
        close_handle(f, true);
        drain();
    }

    uint32_t idle_ms_ = 10000;
};

TEST_F(writer, CopyGoesUpDuringItsWritesAndCleanupQueuesNothing)
{
    // The network layer asks in pieces smaller, equal to and larger than the writes, and may send
    // the body again from its start (a resent request) once it has read some of it.
    struct scenario {
        std::size_t ask;
        std::size_t resend_after;
    };
    const scenario cases[] = {{1000, 0}, {65536, 0}, {200000, 0}, {5000, 150000}, {65536, 65536}};
    unsigned n = 0;
    for (const auto& [ask, resend_after] : cases) {
        SCOPED_TRACE("layer asks " + std::to_string(ask) + ", resends after " + std::to_string(resend_after));
        layer_.upload_chunk = ask;
        layer_.resend_upload_after = resend_after;
        const std::string data = pattern(300001, ++n);
        const std::u16string name = u"\\copy" + std::u16string(1, char16_t(u'0' + n)) + u".bin";
        const std::string path = "/copy" + std::to_string(n) + ".bin";
        const unsigned uploads_before = layer_.count(op::op_upload);

        file* f = sized(name, data.size());
        ASSERT_NE(f, nullptr);
        write_range(f, data, 0, 70000, 70000);
        EXPECT_EQ(layer_.count(op::op_upload), uploads_before + 1) << "the first write starts the upload";
        write_range(f, data, 70000, data.size(), 65536);
        // The last write answers only after the upload ended: the server holds the file now.
        EXPECT_EQ(layer_.content(path), data);

        finish(f);
        EXPECT_EQ(layer_.count(op::op_upload), uploads_before + 1) << "cleanup uploaded it again";
        EXPECT_EQ(read_all(f), data);
    }
}

TEST_F(writer, WritesOutsideTheStreamEndItAndTheFileStillArrivesWhole)
{
    const std::size_t n = 200000;
    const std::string data = pattern(n, 7);
    struct scenario {
        const char* name;
        std::function<void(file*)> writes;
        std::string expected;
    };
    const scenario cases[] = {
        {"skips ahead",
         [&](file* f) {
             write_range(f, data, 0, 1000, 1000);
             write_range(f, data, 3000, n, 50000);
             write_range(f, data, 1000, 3000, 2000);
         },
         data},
        {"goes beyond the announced size",
         [&](file* f) {
             write_range(f, data, 0, n, 65536);
             EXPECT_TRUE(write(f, n, "tail"));
         },
         data + "tail"},
        {"writes the start again after the upload completed",
         [&](file* f) {
             write_range(f, data, 0, n, 65536);
             EXPECT_TRUE(write(f, 10, "again"));
         },
         data.substr(0, 10) + "again" + data.substr(15)},
        {"rewrites from the start midway",
         [&](file* f) {
             write_range(f, data, 0, n / 2, 30000);
             write_range(f, data, 0, n, 65536);
         },
         data},
        {"changes the size midway",
         [&](file* f) {
             write_range(f, data, 0, n / 2, 30000);
             EXPECT_TRUE(geo_->set_size(f, n / 2));
             write_range(f, data, n / 2, n, 30000);
         },
         data},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/out" + std::to_string(++i) + ".bin";
        file* f = sized(u"\\out" + std::u16string(1, char16_t(u'0' + i)) + u".bin", n);
        ASSERT_NE(f, nullptr);
        c.writes(f);
        finish(f);
        EXPECT_EQ(layer_.content(path), c.expected);
    }
}

// A file of a set size written in random order, its start among the later writes: no upload
// begins there only to be cut by the next write, and the file goes up once after cleanup. A later
// handle that writes it from the start streams it again.
TEST_F(writer, AFileWrittenElsewhereFirstStartsNoStreamAtItsStart)
{
    const std::size_t n = 300000;
    const std::string data = pattern(n, 11);
    file* f = sized(u"\\random.bin", n);
    ASSERT_NE(f, nullptr);
    write_range(f, data, 200000, n, 50000);
    write_range(f, data, 0, 100000, 50000);
    write_range(f, data, 100000, 200000, 50000);
    EXPECT_EQ(layer_.count(op::op_upload), 0u) << "an upload began at the file's start";
    finish(f);
    EXPECT_EQ(layer_.count(op::op_upload), 1u);
    EXPECT_TRUE(layer_.content("/random.bin") == data);

    const std::string again = pattern(n, 12);
    f = sized(u"\\random.bin", n);
    ASSERT_NE(f, nullptr);
    write_range(f, again, 0, 70000, 70000);
    EXPECT_EQ(layer_.count(op::op_upload), 2u) << "the next handle's write at the start began no upload";
    write_range(f, again, 70000, n, 65536);
    finish(f);
    EXPECT_EQ(layer_.count(op::op_upload), 2u);
    EXPECT_TRUE(layer_.content("/random.bin") == again);
}

TEST_F(writer, AFileWrittenFromSizeZeroIsUploadedOnlyAfterCleanup)
{
    const std::string data = pattern(100000, 3);
    file* f = open_file(u"\\empty.bin", 3, 0x10);
    ASSERT_NE(f, nullptr);
    write_range(f, data, 0, data.size(), 65536);
    EXPECT_EQ(layer_.count(op::op_upload), 0u);
    finish(f);
    EXPECT_EQ(layer_.count(op::op_upload), 1u);
    EXPECT_EQ(layer_.content("/empty.bin"), data);
}

// Files written in order from empty go up while they are written, once past a start size.
class open_writer : public writer {
protected:
    static constexpr std::size_t start = 100000;
    void configure(geometry_config& c) override
    {
        writer::configure(c);
        c.open_stream_start = start;
    }

    // Writes past the start size with the upload gate closed: the upload must begin before the
    // handle closes, and it is held until the gate opens again.
    static int32_t status_of(file* f)
    {
        std::lock_guard sl(f->state->writer.lock);
        return f->state->writer.status;
    }

    void write_until_upload_begins(file* f, const std::string& data, std::size_t piece)
    {
        layer_.close_upload_gate();
        write_range(f, data, 0, start, piece);
        const bool began = layer_.wait_uploads_held(1, 20s);
        layer_.open_upload_gate();
        ASSERT_TRUE(began) << "no upload began while the file was written";
    }
};

TEST_F(open_writer, AFileWrittenInOrderFromEmptyGoesUpBeforeItsHandleCloses)
{
    // The network layer asks in pieces smaller, equal to and larger than the writes, and may send
    // the body again from its start once it has read some of it.
    struct scenario {
        std::size_t ask;
        std::size_t resend_after;
        std::size_t piece;
    };
    const scenario cases[] = {
        {1000, 0, 65536}, {65536, 0, 65536}, {200000, 0, 30000}, {5000, 150000, 65536}, {65536, 65536, 4096}};
    unsigned n = 0;
    for (const auto& [ask, resend_after, piece] : cases) {
        SCOPED_TRACE("layer asks " + std::to_string(ask) + ", resends after " + std::to_string(resend_after) +
                     ", writes of " + std::to_string(piece));
        layer_.upload_chunk = ask;
        layer_.resend_upload_after = resend_after;
        const std::string data = pattern(400001, ++n);
        const std::u16string name = u"\\open" + std::u16string(1, char16_t(u'0' + n)) + u".bin";
        const std::string path = "/open" + std::to_string(n) + ".bin";
        const unsigned uploads_before = layer_.count(op::op_upload);

        file* f = open_file(name, 3, 0x10);
        ASSERT_NE(f, nullptr);
        write_until_upload_begins(f, data, piece);
        ASSERT_FALSE(HasFatalFailure());
        write_range(f, data, start, data.size(), piece);
        EXPECT_FALSE(layer_.exists(path)) << "the upload ended before the size was known";
        // Cleanup answers once the upload has ended.
        close_handle(f, true);
        EXPECT_EQ(layer_.content(path), data);
        drain();
        EXPECT_EQ(layer_.count(op::op_upload), uploads_before + 1) << "cleanup uploaded it again";
        EXPECT_EQ(read_all(f), data);
    }
}

TEST_F(open_writer, SmallFilesAndFilesNotWrittenInOrderGoUpOnlyAfterCleanup)
{
    const std::size_t n = 300000;
    const std::string data = pattern(n, 81);
    struct scenario {
        const char* name;
        std::function<void(file*)> writes;
    };
    const scenario cases[] = {
        {"below the start size", [&](file* f) { write_range(f, data, 0, start - 1, 65536); }},
        {"a gap before the start size",
         [&](file* f) {
             write_range(f, data, 0, 1000, 1000);
             write_range(f, data, 2000, n, 65536);
             write_range(f, data, 1000, 2000, 1000);
         }},
        {"not from the start", [&](file* f) { write_range(f, data, 4096, n, 65536); }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/late" + std::to_string(++i) + ".bin";
        const unsigned uploads_before = layer_.count(op::op_upload);
        file* f = open_file(u"\\late" + std::u16string(1, char16_t(u'0' + i)) + u".bin", 3, 0x10);
        ASSERT_NE(f, nullptr);
        c.writes(f);
        EXPECT_EQ(layer_.count(op::op_upload), uploads_before) << "an upload began before cleanup";
        finish(f);
        EXPECT_EQ(layer_.count(op::op_upload), uploads_before + 1);
        EXPECT_EQ(layer_.content(path), read_all(f));
    }
}

TEST_F(open_writer, LeavingTheOrderEndsTheStreamAndTheServerGetsExactlyTheClosedFile)
{
    const std::size_t n = 400000;
    const std::string data = pattern(n, 91);
    const std::string other = pattern(n, 92);
    struct scenario {
        const char* name;
        std::function<void(file*)> writes; // after the first `start` bytes
        std::string expected;
    };
    const scenario cases[] = {
        {"rewrites a range already sent",
         [&](file* f) {
             write_range(f, data, start, n, 65536);
             write_range(f, other, 10, 5000, 4990);
         },
         data.substr(0, 10) + other.substr(10, 4990) + data.substr(5000)},
        {"skips ahead", [&](file* f) { write_range(f, data, start + 1, n, 65536); },
         data.substr(0, start) + '\0' + data.substr(start + 1)},
        {"truncates midway",
         [&](file* f) {
             write_range(f, data, start, 200000, 50000);
             EXPECT_TRUE(geo_->set_size(f, 150000));
         },
         data.substr(0, 150000)},
        {"extends the size and writes on in order",
         [&](file* f) {
             EXPECT_TRUE(geo_->set_size(f, n));
             write_range(f, data, start, 300000, 50000);
         },
         data.substr(0, 300000) + std::string(n - 300000, '\0')},
        {"truncates to empty and writes again from the start",
         [&](file* f) {
             EXPECT_TRUE(geo_->set_size(f, 0));
             write_range(f, other, 0, n, 65536);
         },
         other},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/order" + std::to_string(++i) + ".bin";
        file* f = open_file(u"\\order" + std::u16string(1, char16_t(u'0' + i)) + u".bin", 3, 0x10);
        ASSERT_NE(f, nullptr);
        write_until_upload_begins(f, data, 65536);
        ASSERT_FALSE(HasFatalFailure());
        c.writes(f);
        finish(f);
        EXPECT_EQ(read_all(f), c.expected);
        EXPECT_EQ(layer_.content(path), c.expected);
    }
}

TEST_F(open_writer, AFailedStreamLeavesTheFileChangedForTheUploadAfterCleanup)
{
    const std::size_t n = 300000;
    const std::string data = pattern(n, 95);
    int i = 0;
    for (const auto& c : upload_failures()) {
        SCOPED_TRACE(c.name);
        const std::string path = "/lost" + std::to_string(++i) + ".bin";
        file* f = open_file(u"\\lost" + std::u16string(1, char16_t(u'0' + i)) + u".bin", 3, 0x10);
        ASSERT_NE(f, nullptr);
        c.before_first(layer_);
        write_range(f, data, 0, start, 50000);
        c.after_first(layer_);
        const unsigned uploads_before = layer_.count(op::op_upload);
        write_range(f, data, start, n, 50000);
        close_handle(f, true);
        layer_.set_down(false);
        drain();
        EXPECT_EQ(layer_.content(path), data);
        EXPECT_GE(layer_.count(op::op_upload), uploads_before + 1) << "nothing went up after the failed stream";
    }
}

// A delete the server failed once waits for its retry. A new file of the same name written in
// order meanwhile does not go up before it (the delete replayed after would take it away): it goes
// up whole after the delete.
class retrying_writer : public open_writer {
protected:
    void configure(geometry_config& c) override
    {
        open_writer::configure(c);
        c.replay_retries.first_delay = std::chrono::milliseconds(1500);
        c.replay_retries.max_delay = std::chrono::milliseconds(1500);
    }
};

TEST_F(retrying_writer, ANewFileOfANameWhoseDeleteWaitsForItsRetryGoesUpAfterIt)
{
    layer_.put_file("/again.bin", "old");
    file* old = open_file(u"\\again.bin");
    ASSERT_NE(old, nullptr);
    layer_.fail_next(op::op_remove, 1);
    ASSERT_TRUE(geo_->del(old));
    close_handle(old);
    for (int i = 0; i < 1000 && layer_.count(op::op_remove) == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(layer_.count(op::op_remove), 1u) << "the delete's first try";

    const std::string data = pattern(400001, 21);
    file* f = open_file(u"\\again.bin", 3, 0x10);
    ASSERT_NE(f, nullptr);
    write_range(f, data, 0, data.size(), 65536);
    EXPECT_EQ(layer_.count(op::op_remove), 1u) << "the retry came while the file was written";
    close_handle(f, true);
    drain();
    EXPECT_EQ(layer_.count(op::op_remove), 2u);
    EXPECT_TRUE(layer_.content("/again.bin") == data) << "the new file is not on the server";
}

TEST_F(open_writer, ConcurrentStreamsBesideReaders)
{
    const std::size_t n = 350000;
    std::vector<std::string> datas;
    std::vector<file*> files;
    for (int i = 0; i < 6; ++i) {
        datas.push_back(pattern(n, 170 + i));
        files.push_back(open_file(u"\\oc" + std::u16string(1, char16_t(u'0' + i)), 3, 0x10));
        ASSERT_NE(files.back(), nullptr);
    }
    // Each handle closes as its writes end: the upload follows the writes and ends at the close.
    write_beside_a_reader(files, datas, true);
    drain();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(layer_.content("/oc" + std::to_string(i)), datas[i]);
    EXPECT_EQ(layer_.count(op::op_upload), files.size()) << "a streamed file went up again at cleanup";
}

// A server that writes in place: a file it holds goes up only after its close (a stream would
// lose the old copy long before), a new one while it is written, and what a cut upload of a new
// file sent never stays behind on the server.
TEST_F(open_writer, AServerThatWritesInPlaceStreamsOnlyNewFilesAndKeepsNoPartOfACutOne)
{
    const std::size_t n = 300000;
    const std::string data = pattern(n, 99);
    const std::string other = pattern(n, 97);
    layer_.keeps_old_copy = false;
    layer_.put_file("/held.bin", pattern(5000, 98));
    struct scenario {
        const char* name;
        std::u16string local;
        std::string remote;
        bool streams;
        std::function<void(file*)> after_start; // what the writer does once past the start size
        std::optional<std::string> expected;    // the server's copy at the end; none: no file
    };
    const scenario cases[] = {
        {"a file the server holds, made empty", u"\\held.bin", "/held.bin", false,
         [&](file* f) { write_range(f, data, start, n, 65536); }, data},
        {"a new file", u"\\new.bin", "/new.bin", true, [&](file* f) { write_range(f, data, start, n, 65536); }, data},
        {"a new file written out of order midway", u"\\cut.bin", "/cut.bin", true,
         [&](file* f) {
             write_range(f, data, start, 200000, 50000);
             write_range(f, other, 10, 5000, 4990);
             EXPECT_FALSE(layer_.exists("/cut.bin")) << "the cut upload left its part on the server";
             write_range(f, data, 200000, n, 50000);
         },
         data.substr(0, 10) + other.substr(10, 4990) + data.substr(5000)},
        {"a new file deleted while it goes up", u"\\gone.bin", "/gone.bin", true,
         [&](file* f) {
             write_range(f, data, start, 200000, 50000);
             EXPECT_TRUE(geo_->del(f));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned uploads_before = layer_.count(op::op_upload);
        file* f = open_file(c.local, 3, 0x10);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(geo_->set_size(f, 0));
        if (c.streams) {
            write_until_upload_begins(f, data, 65536);
            ASSERT_FALSE(HasFatalFailure());
        } else {
            write_range(f, data, 0, start, 65536);
        }
        c.after_start(f);
        EXPECT_EQ(status_of(f) != stream_status::idle || layer_.count(op::op_upload) > uploads_before, c.streams);
        finish(f);
        if (c.expected) {
            EXPECT_EQ(layer_.content(c.remote), *c.expected);
        } else {
            EXPECT_FALSE(layer_.exists(c.remote));
        }
    }
}

// An upload may start late (its session logs in first) and catch up; one a little slower than
// its writer holds the writer back briefly rather than go up twice; one that never starts, stops
// moving, or is too slow for a write to wait on (a slow line) leaves the file to the upload after
// cleanup.
TEST_F(open_writer, AnUploadFarBehindItsWriterLeavesTheFileToTheUploadAfterCleanup)
{
    enum class session { after_some_writes, when_the_writer_waits, never, stalls_after_first_chunk, slow, crawls };
    struct scenario {
        const char* name;
        session how;
        std::size_t size;
        bool streams_to_the_end;
    };
    const std::size_t behind = start + (8u << 20) + 300000;
    const std::size_t far_behind = start + async_writer::max_open_start_lag + 300000;
    const scenario cases[] = {
        {"a session that comes late", session::after_some_writes, behind + (4u << 20), true},
        {"a session that comes while the writer waits at the limit", session::when_the_writer_waits, far_behind, true},
        {"no session while the writer goes far on", session::never, far_behind, false},
        {"a running upload that stops taking bytes", session::stalls_after_first_chunk, behind, false},
        // Far beyond the lag allowed, but its close can wait for the rest: nothing goes twice.
        {"a slow upload that keeps moving", session::slow, behind, true},
        // Each write of 1 MiB would wait a second for it: the stream is left instead.
        {"an upload slower than a write may wait for", session::crawls, behind + (2u << 20), false},
    };
    const auto stream_of = [](file* f, const std::function<bool(const writer_stream&)>& test) {
        for (int k = 0; k < 20000; ++k) {
            {
                std::lock_guard wl(f->state->writer.lock);
                if (test(f->state->writer))
                    return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string data = pattern(c.size, 96 + ++i);
        const std::string path = "/behind" + std::to_string(i) + ".bin";
        const unsigned uploads_before = layer_.count(op::op_upload);
        file* f = open_file(u"\\behind" + std::u16string(1, char16_t(u'0' + i)) + u".bin", 3, 0x10);
        ASSERT_NE(f, nullptr);
        switch (c.how) {
        case session::after_some_writes:
            layer_.uploads_wait_for_session = true;
            write_range(f, data, 0, behind, 65536);
            layer_.uploads_wait_for_session = false;
            EXPECT_TRUE(stream_of(f, [](const writer_stream& s) { return s.taken_any && s.sent == s.queued; }))
                << "the upload did not take what was written";
            write_range(f, data, behind, c.size, 65536);
            break;
        case session::when_the_writer_waits: {
            layer_.uploads_wait_for_session = true;
            std::thread session_comes([&] {
                stream_of(f, [](const writer_stream& s) { return s.queued >= async_writer::max_open_start_lag; });
                layer_.uploads_wait_for_session = false;
            });
            write_range(f, data, 0, c.size, 65536);
            session_comes.join();
            // Caught up before the close, so the close does not wait for far more than that.
            EXPECT_TRUE(stream_of(f, [](const writer_stream& s) { return s.sent == s.queued; }));
            break;
        }
        case session::never:
            layer_.uploads_wait_for_session = true;
            write_range(f, data, 0, c.size, 65536);
            layer_.uploads_wait_for_session = false;
            break;
        case session::slow:
            // 4 KiB in a tenth of a millisecond, far slower than the writer.
            layer_.upload_chunk_pause_us = 100;
            write_range(f, data, 0, c.size, 65536);
            break;
        case session::crawls:
            // 4 KiB in 4 ms: 1 MiB a second. The writes come slowly enough for the rate to be known.
            layer_.upload_chunk_pause_us = 4000;
            write_range(f, data, 0, start, 65536);
            for (std::size_t at = start; at < c.size; at += 1u << 20) {
                std::this_thread::sleep_for(25ms);
                write_range(f, data, at, std::min(c.size, at + (1u << 20)), 1u << 20);
            }
            // The whole file after cleanup goes at full speed.
            layer_.upload_chunk_pause_us = 0;
            break;
        case session::stalls_after_first_chunk: {
            // Held after its first chunk; the writer's refusal waits for the upload to end, so the
            // gate opens once the stream is no longer streaming.
            layer_.close_upload_gate();
            std::thread opener([&] {
                stream_of(f, [](const writer_stream& s) { return s.status != stream_status::streaming && s.taken_any; });
                layer_.open_upload_gate();
            });
            write_range(f, data, 0, start, 65536);
            // Slow enough for the upload's rate to be measured: nothing moves, so the least lag
            // allowed applies.
            for (std::size_t at = start; at < c.size; at += 1u << 20) {
                std::this_thread::sleep_for(25ms);
                write_range(f, data, at, std::min(c.size, at + (1u << 20)), 65536);
            }
            opener.join();
            break;
        }
        }
        // Ended by the writes themselves, or still streaming.
        EXPECT_EQ(status_of(f) == stream_status::streaming, c.streams_to_the_end);
        finish(f);
        layer_.upload_chunk_pause_us = 0;
        EXPECT_EQ(layer_.count(op::op_upload), uploads_before + (c.streams_to_the_end ? 1u : 2u));
        EXPECT_EQ(layer_.content(path), data);
    }
}

class quiet_open_writer : public open_writer {
protected:
    quiet_open_writer() { idle_ms_ = 100; }
};

TEST_F(quiet_open_writer, AFileLeftOpenGivesItsUploadUpAndGoesUpWholeAfterCleanup)
{
    const std::size_t n = 250000;
    const std::string data = pattern(n, 97);
    file* f = open_file(u"\\idle.bin", 3, 0x10);
    ASSERT_NE(f, nullptr);
    write_until_upload_begins(f, data, 50000);
    ASSERT_FALSE(HasFatalFailure());
    // The program goes quiet: the upload gives its worker and session back without a close.
    for (int i = 0; i < 500 && status_of(f) == stream_status::streaming; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(status_of(f), stream_status::failed);
    EXPECT_FALSE(layer_.exists("/idle.bin"));
    write_range(f, data, start, n, 50000);
    finish(f);
    EXPECT_EQ(layer_.content("/idle.bin"), data);
    EXPECT_EQ(layer_.count(op::op_upload), 2u);
}

TEST_F(writer, TheEleventhStreamOfADriveIsNotGranted)
{
    const std::size_t n = 10000;
    std::vector<file*> files;
    std::vector<std::string> datas;
    for (int i = 0; i < 11; ++i) {
        datas.push_back(pattern(n, 100 + i));
        files.push_back(sized(u"\\s" + std::u16string(1, char16_t(u'a' + i)), n));
        ASSERT_NE(files.back(), nullptr);
        write_range(files.back(), datas.back(), 0, 4096, 4096);
    }
    EXPECT_EQ(layer_.count(op::op_upload), 10u);
    for (int i = 0; i < 11; ++i) {
        write_range(files[i], datas[i], 4096, n, 4096);
        const std::string path = "/s" + std::string(1, char('a' + i));
        if (i < 10)
            EXPECT_EQ(layer_.content(path), datas[i]) << path;
        else
            EXPECT_FALSE(layer_.exists(path)) << "the file without a stream went up before its cleanup";
    }
    for (int i = 0; i < 11; ++i)
        finish(files[i]);
    EXPECT_EQ(layer_.count(op::op_upload), 11u);
    EXPECT_EQ(layer_.content("/sk"), datas[10]);
}

TEST_F(writer, AFailedUploadLeavesTheFileToCleanup)
{
    const std::size_t n = 150000;
    const std::string data = pattern(n, 11);
    int i = 0;
    for (const auto& c : upload_failures()) {
        SCOPED_TRACE(c.name);
        const std::string path = "/failed" + std::to_string(++i) + ".bin";
        file* f = sized(u"\\failed" + std::u16string(1, char16_t(u'0' + i)) + u".bin", n);
        ASSERT_NE(f, nullptr);
        c.before_first(layer_);
        write_range(f, data, 0, 40000, 40000);
        c.after_first(layer_);
        // The writes after the failure answer without waiting for a stream that is over.
        auto rest = std::async(std::launch::async, [&] { write_range(f, data, 40000, n, 40000); });
        ASSERT_EQ(rest.wait_for(5s), std::future_status::ready);
        rest.get();
        layer_.set_down(false);
        EXPECT_FALSE(layer_.exists(path));
        finish(f);
        EXPECT_EQ(layer_.content(path), data);
    }
}

TEST_F(writer, SessionExhaustionMakesOneWaitingUploadGiveUp)
{
    const std::size_t n = 20000;
    const std::string one = pattern(n, 21);
    const std::string two = pattern(n, 22);
    file* f1 = sized(u"\\one", n);
    file* f2 = sized(u"\\two", n);
    ASSERT_TRUE(f1 && f2);
    write_range(f1, one, 0, 4096, 4096);
    write_range(f2, two, 0, 4096, 4096);
    ASSERT_EQ(layer_.count(op::op_upload), 2u);
    // Both uploads wait for their next range now.
    EXPECT_TRUE(layer_.misc()->on_write_sessions_exhausted());
    std::this_thread::sleep_for(50ms);
    write_range(f1, one, 4096, n, 4096);
    write_range(f2, two, 4096, n, 4096);
    EXPECT_EQ(int(layer_.exists("/one")) + int(layer_.exists("/two")), 1) << "exactly one upload gives up";
    finish(f1);
    finish(f2);
    EXPECT_EQ(layer_.content("/one"), one);
    EXPECT_EQ(layer_.content("/two"), two);
}

class quiet_writer : public writer {
protected:
    quiet_writer() { idle_ms_ = 100; }
};

TEST_F(quiet_writer, AnUploadWaitingTooLongForTheNextWriteGivesUp)
{
    const std::size_t n = 50000;
    const std::string data = pattern(n, 31);
    file* f = sized(u"\\slow.bin", n);
    ASSERT_NE(f, nullptr);
    write_range(f, data, 0, 10000, 10000);
    std::this_thread::sleep_for(400ms);
    write_range(f, data, 10000, n, 10000);
    EXPECT_FALSE(layer_.exists("/slow.bin"));
    finish(f);
    EXPECT_EQ(layer_.content("/slow.bin"), data);
}

TEST_F(quiet_writer, AWriteDoesNotWaitLongForAnUploadWithoutASession)
{
    // The upload waits for a server session held elsewhere: the write gives the stream up instead
    // of keeping its request worker, and the file goes up whole after cleanup.
    const std::size_t n = 30000;
    const std::string data = pattern(n, 35);
    layer_.uploads_wait_for_session = true;
    file* f = sized(u"\\nosession.bin", n);
    ASSERT_NE(f, nullptr);
    auto first = std::async(std::launch::async, [&] { write_range(f, data, 0, 10000, 10000); });
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << "the write waits for the session";
    first.get();
    layer_.uploads_wait_for_session = false;
    write_range(f, data, 10000, n, 10000);
    finish(f);
    EXPECT_EQ(layer_.content("/nosession.bin"), data);
}

TEST_F(writer, ACutStreamOverAServerFileKeepsTheBytesNotWritten)
{
    // The server loses its copy once an upload starts, as with an FTP STOR or a WebDAV delete
    // before the PUT: what the application did not rewrite must come from the cache afterwards.
    const std::size_t n = 300000;
    const std::string old = pattern(n, 41);
    const std::string head = pattern(100000, 42);
    layer_.put_file("/server.bin", old);
    layer_.truncate_at_upload = true;
    file* f = open_file(u"\\server.bin", 2, 0x10);
    ASSERT_NE(f, nullptr);
    write_range(f, head, 0, head.size(), 50000);
    finish(f);
    EXPECT_EQ(layer_.content("/server.bin"), head + old.substr(head.size()));
}

TEST_F(writer, DeleteOrRenameDuringOrAfterTheStream)
{
    const std::size_t n = 60000;
    const std::string data = pattern(n, 51);
    struct scenario {
        const char* name;
        std::size_t written_first; // n: the upload completed
        bool del;
        bool closed_first = false; // the handle went before the change (else it is still open)
    };
    const scenario cases[] = {
        {"delete midway", 20000, true},
        {"delete after the upload", n, true, true},
        {"delete after the upload, the handle still open", n, true},
        {"rename midway", 20000, false},
        {"rename after the upload", n, false, true},
        {"rename after the upload, the handle still open", n, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++i;
        const std::string path = "/m" + std::to_string(i);
        const std::u16string name = u"\\m" + std::u16string(1, char16_t(u'0' + i));
        file* f = sized(name, n);
        ASSERT_NE(f, nullptr);
        write_range(f, data, 0, c.written_first, 20000);
        if (c.written_first == n) {
            ASSERT_EQ(layer_.content(path), data);
        }
        if (c.closed_first) {
            finish(f);
            ASSERT_EQ(layer_.content(path), data);
            f = open_file(name, 2, 0x10);
            ASSERT_NE(f, nullptr);
        }
        if (c.del) {
            EXPECT_TRUE(geo_->del(f));
            finish(f);
            EXPECT_FALSE(layer_.exists(path));
            continue;
        }
        EXPECT_TRUE(geo_->rename(f, name.substr(1) + u".moved", nullptr, nullptr, false, nullptr));
        write_range(f, data, c.written_first, n, 20000);
        finish(f);
        EXPECT_FALSE(layer_.exists(path));
        EXPECT_EQ(layer_.content(path + ".moved"), data);
    }
}

// The same for a file whose folder moves while its handle is still open.
TEST_F(writer, AStreamedFileDeletedAfterItsFolderMovedGoesFromTheServer)
{
    const std::size_t n = 60000;
    const std::string data = pattern(n, 52);
    entry* d = open(u"\\box", 1, 0x02);
    ASSERT_NE(d, nullptr);
    close_handle(d);
    drain();
    file* f = sized(u"\\box\\m", n);
    ASSERT_NE(f, nullptr);
    write_range(f, data, 0, n, 20000);
    ASSERT_EQ(layer_.content("/box/m"), data);
    d = open(u"\\box", 2, 0x02);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(geo_->rename(d, u"moved", nullptr, nullptr, false, nullptr));
    close_handle(d);
    drain();
    ASSERT_EQ(layer_.content("/moved/m"), data);
    EXPECT_TRUE(geo_->del(f));
    finish(f);
    EXPECT_FALSE(layer_.exists("/moved/m"));
}

TEST_F(writer, UnmountCutsARunningStreamAndUploadsTheFileWhole)
{
    const std::size_t n = 100000;
    const std::string data = pattern(n, 61);
    file* f = sized(u"\\cut.bin", n);
    ASSERT_NE(f, nullptr);
    write_range(f, data, 0, 40000, 40000);
    EXPECT_TRUE(geo_->finish_changes());
    EXPECT_EQ(layer_.content("/cut.bin"), data.substr(0, 40000) + std::string(n - 40000, '\0'));
    // The driver let the drive go with the handle still open.
    geo_.reset();
}

TEST_F(writer, ConcurrentStreamsBesideReaders)
{
    const std::size_t n = 250000;
    std::vector<std::string> datas;
    std::vector<file*> files;
    for (int i = 0; i < 6; ++i) {
        datas.push_back(pattern(n, 70 + i));
        files.push_back(sized(u"\\c" + std::u16string(1, char16_t(u'0' + i)), n));
        ASSERT_NE(files.back(), nullptr);
    }
    write_beside_a_reader(files, datas, false);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(layer_.content("/c" + std::to_string(i)), datas[i]);
        finish(files[i]);
    }
    EXPECT_EQ(layer_.count(op::op_upload), files.size()) << "a streamed file went up again at cleanup";
}

} // namespace
} // namespace filesys::testing
