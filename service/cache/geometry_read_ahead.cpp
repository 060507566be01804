// The tree's side of the read-ahead engine: which file a stream reads, where its bytes go, and
// the stream records kept in the file states.
#include "service/cache/geometry.hpp"

#include "service/cache/geometry_cache_callback.hpp"

#include <cstring>

namespace filesys {

bool network_layer_read_callback::on_data(const char* data, std::size_t length, bool end)
{
    // The server answers: it has the file open, so a rename replayed from now on cannot take
    // the data away from under this read.
    if (moves_.owns_lock())
        moves_.unlock();
    const char* p = end ? nullptr : data;
    std::size_t left = end ? 0 : length;
    do {
        const auto piece = static_cast<uint32_t>(std::min<std::size_t>(left, 1u << 30));
        if (engine_.receive(p, piece) != static_cast<int>(piece)) {
            op_.abort = true;
            return false;
        }
        p += piece;
        left -= piece;
    } while (left > 0);
    return true;
}

std::uint64_t network_layer_read_callback::room()
{
    return engine_.room();
}

bool network_layer_read_callback::wait_for_room()
{
    if (engine_.wait_for_room())
        return true;
    op_.abort = true;
    return false;
}

void geometry::start_read_ahead()
{
    reader_ = std::make_unique<sync_io>(config_.sync_give_up_ms, sync_io::default_ahead_wait_ms,
                                        sync_io::default_buffer_bytes, config_.sync_reader_wait_ms);
    reader_->set_callbacks(
        [this](file_state* st, uint64_t offset, uint64_t length) {
            file* f = st->owner;
            if (f == nullptr)
                return;
            // From where the server holds the file until its queued renames are replayed.
            std::shared_lock moves(move_lock_);
            std::string path = server_path(*f);
            transfer_op op = frame(path, op_read, offset, length, length);
            network_layer_read_callback sink(*reader_, op, std::move(moves));
            layer_->read_to_callback(path, offset, length, &op, &sink);
        },
        [](file_state*, sync_io::reader_request& q, const char* data, uint64_t position, uint32_t length) {
            std::memcpy(q.buffer + (position - q.start), data, length);
            return length;
        });
    reader_->start();
}

bool geometry::on_read_sessions_exhausted()
{
    return reader_ != nullptr && reader_->on_read_sessions_exhausted();
}

sync_io::stream geometry::stream_of(file& f)
{
    file_state* st = f.state;
    if (reader_ == nullptr || st == nullptr)
        return nullptr;
    std::lock_guard g(st->stream_lock);
    if (!st->stream) {
        st->stream = reader_->acquire(st);
        reader_->init(*st->stream, 0, f.size.load());
    }
    return st->stream;
}

void geometry::end_stream(sync_io::stream s)
{
    if (s == nullptr || reader_ == nullptr)
        return;
    reader_->stop(*s);
    reader_->release(s);
}

} // namespace filesys
