// One stream of the writer against a small drive: what a stream's error text says, and how the
// end of its data releases the writer only once the worker has taken every range before it.

#include "service/cache/async_writer.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/thread_cancel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace filesys {
namespace {

// The cache holds the whole file; the server keeps what an upload sent.
class small_drive final : public iasync_writer_cb {
public:
    explicit small_drive(std::string data) : file_(std::move(data)) {}

    // A zero length rewinds the stream to the file's start. Otherwise it copies what remains up to
    // length: with read_position 9500 of 10000 and length 1000, n is 500, and at the end it
    // returns 0.
    uint32_t read_chunk(writer_stream& s, void* buffer, uint32_t length) override
    {
        if (length == 0) {
            s.read_position = 0;
            return 0;
        }
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(length, file_.size() - s.read_position));
        std::memcpy(buffer, file_.data() + s.read_position, n);
        s.read_position += n;
        return n;
    }
    platform::event& get_cancel_event() override { return get_thread_cancel_event(); }
    // Two modes. With open_size, read_some is called until it returns 0 or less. Otherwise
    // read_next is called in pieces of up to 1000 bytes until size is reached or it fails. Either
    // way the bytes read become the server copy, and refuse() makes the upload report 0.
    uint64_t upload(writer_stream&, const std::string&, uint64_t size, inetwork_layer_callback* source) override
    {
        std::string sent;
        char buffer[1000];
        if (size == inetwork_layer::open_size) {
            // A file whose size is known only at its end: read on until the source ends it.
            for (bool restart = true;; restart = false) {
                const std::int64_t n = source->read_some(buffer, sizeof buffer, restart);
                if (n <= 0) {
                    std::lock_guard g(lock_);
                    server_ = sent;
                    ++uploads_;
                    // Only a clean end (0) of an unrefused upload counts as success; a negative
                    // end reports 0 bytes.
                    return n == 0 && !refuse_ ? sent.size() : 0;
                }
                sent.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // restart is true on the first call only.
        for (bool restart = true; sent.size() < size; restart = false) {
            // With size 10000 and 9500 sent, this asks for the last 500.
            const auto n = static_cast<std::size_t>(std::min<uint64_t>(sizeof buffer, size - sent.size()));
            if (!source->read_next(buffer, n, restart))
                break;
            sent.append(buffer, n);
            std::lock_guard g(lock_);
            // Updated after each piece, so a test can see how far the worker got while the upload
            // is still running.
            taken_ = sent.size();
        }
        std::lock_guard g(lock_);
        server_ = sent;
        ++uploads_;
        return refuse_ ? 0 : sent.size();
    }
    void remove_partial(const std::string&) override {}
    // The fixed text that the error-text test expects after a refused upload.
    std::u16string get_text() override { return u"503 Service Unavailable"; }

    // Later uploads still read the whole source, but report 0 bytes.
    void refuse() { refuse_ = true; }
    std::string server() const
    {
        std::lock_guard g(lock_);
        return server_;
    }
    std::size_t taken() const
    {
        std::lock_guard g(lock_);
        return taken_;
    }
    int uploads() const
    {
        std::lock_guard g(lock_);
        return uploads_;
    }

private:
    const std::string file_;
    bool refuse_ = false;
    mutable std::mutex lock_;
    std::string server_;
    std::size_t taken_ = 0;
    int uploads_ = 0;
};

class writer_stream_test : public ::testing::Test {
protected:
    // Matches the drive's file, so feeding 0 to size covers all of it.
    static constexpr std::size_t size = 10000;

    void begin()
    {
        ASSERT_TRUE(writer_.grant_stream(stream_));
        ASSERT_EQ(writer_.begin_stream(stream_, "/f.bin", nullptr, size, nullptr), 0);
    }
    // Waits up to 5000 ms for the stream's data-taken event.
    bool taken() { return async_writer::data_taken(stream_).wait(5000); }

    // Every test closes its stream, including the one that closes and reopens it.
    void TearDown() override { writer_.close_stream(stream_); }

    // Starts with "first" so the server copy differs from uniform filler at its start.
    std::string data_ = std::string(size, 'x').replace(0, 5, "first");
    small_drive drive_{data_};
    // Declared after drive_, so the drive exists before the writer is built from it.
    async_writer writer_{drive_, 10000};
    writer_stream stream_;
};

TEST_F(writer_stream_test, EndOfDataAfterEveryRangeWaitsForTheUploadsEnd)
{
    begin();
    // The two feeds cover 0 to 10000, so end_of_data comes after every range.
    ASSERT_EQ(writer_.feed(stream_, 0, 4000, false), 0);
    ASSERT_EQ(writer_.feed(stream_, 4000, 6000, false), 0);
    ASSERT_EQ(writer_.end_of_data(stream_), 0);
    ASSERT_TRUE(taken());
    EXPECT_EQ(writer_.stream_state(stream_), stream_status::completed);
    EXPECT_EQ(drive_.server(), data_);
    EXPECT_EQ(writer_.error_text(stream_), u"");
}

TEST_F(writer_stream_test, EndOfDataMidwayReleasesTheWriterOnceTheRangesBeforeItAreTaken)
{
    begin();
    // Only 3000 of 10000 bytes are fed, so the upload's read_next waits for more while the stream
    // stays streaming.
    ASSERT_EQ(writer_.feed(stream_, 0, 3000, false), 0);
    ASSERT_EQ(writer_.end_of_data(stream_), 0);
    ASSERT_TRUE(taken());
    EXPECT_GE(drive_.taken(), 3000u) << "released before the worker took the range";
    EXPECT_EQ(writer_.stream_state(stream_), stream_status::streaming) << "the upload goes on";
    // The rest still goes up in the same upload.
    ASSERT_EQ(writer_.feed(stream_, 3000, 7000, true), 0);
    ASSERT_TRUE(taken());
    EXPECT_EQ(writer_.stream_state(stream_), stream_status::completed);
    EXPECT_EQ(drive_.server(), data_);
    // end_of_data in the middle started no second upload.
    EXPECT_EQ(drive_.uploads(), 1);
}

TEST_F(writer_stream_test, EndOfDataEndsAStreamWrittenFromEmptyAtWhatWasWritten)
{
    ASSERT_TRUE(writer_.grant_stream(stream_));
    // An open stream sends size open_size, so the drive reads with read_some until the stream ends
    // it.
    ASSERT_EQ(writer_.begin_open_stream(stream_, "/f.bin", nullptr, 0, nullptr), 0);
    ASSERT_EQ(writer_.feed(stream_, 0, 2500, false), 0);
    ASSERT_EQ(writer_.feed(stream_, 2500, 1500, false), 0);
    ASSERT_EQ(writer_.end_of_data(stream_), 0);
    ASSERT_TRUE(taken());
    EXPECT_EQ(writer_.stream_state(stream_), stream_status::completed);
    // 2500 plus 1500 bytes: the server holds exactly the first 4000.
    EXPECT_EQ(drive_.server(), data_.substr(0, 4000));
    EXPECT_EQ(writer_.end_of_data(stream_), stream_status::completed) << "ended once";
}

TEST_F(writer_stream_test, EndOfDataOfAStreamThatIsNotStreamingQueuesNothing)
{
    ASSERT_TRUE(writer_.grant_stream(stream_));
    // A granted stream that was never begun reports idle and starts no upload.
    EXPECT_EQ(writer_.end_of_data(stream_), stream_status::idle);
    EXPECT_EQ(drive_.uploads(), 0);

    ASSERT_EQ(writer_.begin_stream(stream_, "/f.bin", nullptr, size, nullptr), 0);
    ASSERT_EQ(writer_.feed(stream_, 0, 100, true), 0);
    ASSERT_TRUE(taken());
    // After the last feed was taken, both a further feed and end_of_data are refused.
    EXPECT_EQ(writer_.feed(stream_, 500, 100, true), stream_status::refused);
    EXPECT_EQ(writer_.end_of_data(stream_), stream_status::refused);
}

TEST_F(writer_stream_test, ErrorTextIsTheDrivesTextAfterAFailureAndEmptyAgainAfterASuccess)
{
    // The upload reads all 10000 bytes but returns 0, so the stream fails.
    drive_.refuse();
    begin();
    ASSERT_EQ(writer_.feed(stream_, 0, size, true), 0);
    ASSERT_TRUE(taken());
    EXPECT_EQ(writer_.stream_state(stream_), stream_status::failed);
    const std::u16string text = writer_.error_text(stream_);
    EXPECT_EQ(text, u"503 Service Unavailable");

    // A copy: closing the stream and starting it again changes the stream's text, not this one.
    writer_.close_stream(stream_);
    ASSERT_TRUE(writer_.grant_stream(stream_));
    ASSERT_EQ(writer_.begin_stream(stream_, "/f.bin", nullptr, size, nullptr), 0);
    // The new stream's text starts empty.
    EXPECT_EQ(writer_.error_text(stream_), u"");
    EXPECT_EQ(text, u"503 Service Unavailable");
}

} // namespace
} // namespace filesys
