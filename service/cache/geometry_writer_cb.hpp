#pragma once
// What the asynchronous writer's workers ask of the drive: the streamed file's bytes from the
// cache and the upload itself.

#include "service/cache/geometry.hpp"

namespace filesys {

class async_writer_cb final : public iasync_writer_cb {
public:
    explicit async_writer_cb(geometry& geo) : geo_(geo) {}

    uint32_t read_chunk(writer_stream& s, void* buffer, uint32_t length) override;
    platform::event& get_cancel_event() override;
    uint64_t upload(writer_stream& s, const std::string& remote_path, uint64_t size,
                    inetwork_layer_callback* source) override;
    void remove_partial(const std::string& remote_path) override;
    std::u16string get_text() override { return {}; }

private:
    geometry& geo_;
};

} // namespace filesys
