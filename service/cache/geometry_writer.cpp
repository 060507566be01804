// Uploading a file while it is written: the drive's side of the asynchronous writer.

#include "service/cache/geometry_writer_cb.hpp"

#include "service/cache/cache_fs.hpp"
#include "service/remote/inetwork_layer.hpp"
#include "service/remote/transfer_op.hpp"

namespace filesys {

uint32_t async_writer_cb::read_chunk(writer_stream& s, void* buffer, uint32_t length)
{
    if (length == 0) {
        s.read_position = 0;
        return 0;
    }
    uint32_t got = geo_.cache_->read(s.cached, buffer, s.read_position, length, length, nullptr);
    s.read_position += got;
    return got;
}

platform::event& async_writer_cb::get_cancel_event()
{
    return geo_.layer_->get_cancel_event();
}

uint64_t async_writer_cb::upload(writer_stream& s, const std::string& remote_path, uint64_t size,
                                 inetwork_layer_callback* source)
{
    // Framed with this worker's cancel event, which closing the stream sets.
    const uint64_t known = size == inetwork_layer::open_size ? 0 : size;
    transfer_op op = geo_.frame(remote_path, op_write, 0, known, known);
    // The writer tells the record how far the file is written and when the upload waits for it.
    s.op = &op;
    const uint64_t sent = geo_.layer_->upload(remote_path, size, &op, source);
    s.op = nullptr;
    if (op.cancelled.load() && s.state) s.state->upload_cancelled = true;
    return sent;
}

void async_writer_cb::remove_partial(const std::string& remote_path)
{
    // The closer that cut the upload set this thread's cancel event, which would end the removal
    // too; no stream runs on the thread until the stop is acknowledged.
    geo_.layer_->get_cancel_event().reset();
    if (!geo_.layer_->remove(remote_path, false))
        geo_.log("A partial upload could not be removed from the server: " + remote_path + "\r\n");
}

bool geometry::on_write_sessions_exhausted()
{
    return writer_ ? writer_->on_write_sessions_exhausted() : false;
}

void geometry::stream_write(file& f, file_state& st, uint64_t size, uint64_t offset, uint32_t length)
{
    // A deleted or replaced file's bytes never go to the server.
    if (!writer_ || (f.flags & (delete_pending | deleted)))
        return;
    if (st.writer.open_ended && (st.flags & streaming)) {
        // The upload reads the bytes from the cache as it gets there: nothing to wait for.
        if (writer_->feed(st.writer, offset, length, false) != 0)
            stop_writer_stream(st);
        return;
    }
    if (!(st.flags & streaming)) {
        if (offset == 0 && size == 0)
            st.written_in_order = length;
        else if (offset == st.written_in_order && offset != 0)
            st.written_in_order += length;
        else
            st.written_in_order = 0;
        if (st.written_in_order >= config_.open_stream_start) {
            // A server that writes in place would lose an old copy long before the close: such a
            // file goes up after it. A new file has none to lose.
            const bool safe = layer_->keeps_old_copy_during_upload() || (f.flags & new_local);
            if (!safe || !start_stream(f, st, inetwork_layer::open_size))
                st.written_in_order = 0;
            return;
        }
    }
    if (size == 0)
        return;
    if (!(st.flags & streaming)) {
        // A file written in random order reaches its start at some point too: a stream begun
        // there would cost a request that the next write cuts.
        if (offset != 0)
            st.written_elsewhere = true;
        if (offset != 0 || st.written_elsewhere || !start_stream(f, st, size))
            return;
    }
    if (writer_->feed(st.writer, offset, length, true) != 0) {
        stop_writer_stream(st);
        return;
    }
    // An upload that has its session hands the range on as the server takes the bytes. One that
    // has taken nothing yet may wait for a server session that the drive's other requests hold,
    // while those wait for the request workers that writers like this one keep: it is given up,
    // and the file goes up whole after cleanup.
    while (!async_writer::data_taken(st.writer).wait(config_.stream_session_wait_ms)) {
        if (!writer_->has_taken_data(st.writer)) {
            stop_writer_stream(st);
            return;
        }
    }
}

bool geometry::start_stream(file& f, file_state& st, uint64_t size)
{
    std::string path = path_of(f);
    // Until a rename is replayed the server holds the file elsewhere, and the replay would move
    // the old file over what the stream sent.
    if (server_path(f) != path)
        return false;
    // Nor before a queued delete or rename of the name (one waiting for its retry): replayed after
    // the stream it would take the new file away. The file goes up through the queue instead.
    if (modifier_->holds_removal_of(path))
        return false;
    if (!writer_->grant_stream(st.writer))
        return false;
    // A stream that is cut leaves the server's copy partial (or gone); the whole upload after
    // cleanup then needs every byte the application did not write from the cache, not the server.
    if (!(f.flags & new_local) && !cache_->fill(st.cached)) {
        writer_->close_stream(st.writer);
        return false;
    }
    {
        std::lock_guard wl(st.writer.lock);
        st.writer.remove_if_cut = (f.flags & new_local) && !layer_->keeps_old_copy_during_upload();
    }
    const int32_t begun = size == inetwork_layer::open_size
                              ? writer_->begin_open_stream(st.writer, path, &st, st.written_in_order, st.cached)
                              : writer_->begin_stream(st.writer, path, &st, size, st.cached);
    if (begun != 0) {
        writer_->close_stream(st.writer);
        return false;
    }
    st.flags |= streaming;
    return true;
}

void geometry::finish_open_stream(file& f)
{
    if (!writer_)
        return;
    file_state* st;
    {
        parent_lock pg = lock_parent(f);
        st = f.state;
    }
    if (st == nullptr)
        return;
    writer_worker* worker = nullptr;
    {
        std::lock_guard sl(st->lock);
        if (!(st->flags & streaming) || !st->writer.open_ended ||
            writer_->finish_stream(st->writer, f.size.load()) != 0)
            return;
        worker = st->writer.worker;
    }
    // Bounded by the upload's progress: one that stops moving is cut at cleanup, and the file
    // then goes up whole. The worker record outlives any stream it runs.
    uint64_t seen = writer_->bytes_sent(st->writer);
    while (!worker->data_taken.wait(config_.stream_session_wait_ms)) {
        const uint64_t now = writer_->bytes_sent(st->writer);
        if (now == seen)
            return;
        seen = now;
    }
}

bool geometry::stop_writer_stream(file_state& st)
{
    st.written_in_order = 0;
    if (!(st.flags & streaming) || !writer_)
        return false;
    const bool completed = writer_->stream_state(st.writer) == stream_status::completed;
    writer_->close_stream(st.writer);
    st.flags = static_cast<uint8_t>(st.flags & ~streaming);
    return completed;
}

void geometry::stop_stream_of(entry& e)
{
    file* f = e.as_file();
    if (f == nullptr || f->state == nullptr)
        return;
    std::lock_guard sl(f->state->lock);
    if (stop_writer_stream(*f->state))
        e.flags &= static_cast<uint8_t>(~new_local);
}

void geometry::end_stream_at_cleanup(file_state& st, bool write_side)
{
    // A later handle's writes start their own order.
    if (write_side) {
        st.written_in_order = 0;
        st.written_elsewhere = false;
    }
    if (!(st.flags & streaming) || !(st.flags & bound))
        return;
    int32_t status = writer_->stream_state(st.writer);
    // Another handle's cleanup leaves a stream that is still running to the handle writing it.
    if (!write_side && status == stream_status::streaming)
        return;
    stop_writer_stream(st);
    if (status == stream_status::completed) {
        st.flags = static_cast<uint8_t>(st.flags & ~(dirty | upload_queued));
        cache_->release_to_lru(st.cached);
        // The server holds the file now: a later delete or rename must be replayed to it, and the
        // folder's old listing no longer tells what is there.
        file& f = *st.owner;
        f.flags &= static_cast<uint8_t>(~(new_local | stale));
        if (folder* parent = f.parent.load(); parent != nullptr && config_.use_folder_stamps &&
                                               layer_->supports_folder_stamp())
            parent->stamp = ~0ull;
    }
}

void geometry::stop_all_streams()
{
    if (!writer_)
        return;
    for_each_file([this](file& f) {
        if (file_state* st = f.state) {
            std::lock_guard sl(st->lock);
            stop_writer_stream(*st);
        }
    });
}

void geometry::start_writer()
{
    writer_cb_ = std::make_unique<async_writer_cb>(*this);
    writer_ = std::make_unique<async_writer>(*writer_cb_, config_.stream_idle_ms);
}

void geometry::stop_writer()
{
    writer_.reset();
    writer_cb_.reset();
}

} // namespace filesys
