// What the cache calls to reach the server, whatever the protocol. Paths are the drive's remote
// paths: narrow text in the server's form, '/'-separated, beginning with '/', without the root
// prefix (the layer adds it through its path resolver). Every operation blocks until the server
// answered or the attempt was given up; failures show only in the result, after the error
// callback declined to try again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.hpp"
#include "service/remote/network_layer_callbacks.hpp"

class transfer_op;

class inetwork_layer {
public:
    virtual ~inetwork_layer() = default;

    virtual void set_owner(std::weak_ptr<inetwork_layer> owner) = 0;
    virtual void set_error_callback(inetwork_layer_error_callback* cb) = 0;
    virtual void set_misc_callback(inetwork_layer_misc_callback* cb) = 0;
    virtual bool supports_folder_stamp() = 0;
    // Whether the server keeps a file's old copy until an upload over it has ended (so a cut
    // upload leaves the old file, not part of the new one).
    virtual bool keeps_old_copy_during_upload() { return false; }
    virtual bool get_folder_stamp(const std::string& path, std::int64_t& stamp) = 0;
    virtual bool list(const std::string& path, ilist_callback* cb) = 0;
    // Bytes delivered to sink.
    virtual std::uint64_t read_to_callback(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                           transfer_op* op, inetwork_layer_read_callback* sink) = 0;
    // Bytes stored in buffer.
    virtual std::uint64_t read_to_buffer(const std::string& path, std::uint64_t offset, std::uint64_t length,
                                         char* buffer) = 0;
    // An upload's size when it is known only at the end: the source's read_some supplies the bytes.
    static constexpr std::uint64_t open_size = UINT64_MAX;
    // size on success, 0 on failure. A null source means the layer's default source. With
    // open_size: the bytes sent on success, 0 on failure.
    virtual std::uint64_t upload(const std::string& path, std::uint64_t size, transfer_op* op,
                                 inetwork_layer_callback* source) = 0;
    virtual bool remove(const std::string& path, bool is_folder) = 0;
    virtual bool make_folder(const std::string& path) = 0;
    virtual bool rename(const std::string& old_path, const std::string& new_path, bool is_folder) = 0;
    virtual bool create_empty_file(const std::string& path) = 0;
    // Whether the server takes requests on an entry about to be made at path: false when its path
    // is longer than the server reads. Asked before the entry is made, so that a name the server
    // cannot take is refused at once instead of being written and then lost. May ask the server.
    virtual bool takes_path(const std::string& path) { return !path.empty(); }
    // Whether the server can be asked to move old_path to new_path, and then takes requests on
    // what lies below it: below is the longest path under the entry relative to it ("/a/b"; empty
    // for a file or an empty folder). May ask the server.
    virtual bool takes_move(const std::string& old_path, const std::string& new_path, bool is_folder,
                            const std::string& below) {
        (void)old_path, (void)is_folder;
        return takes_path(new_path + below);
    }
    // Blocks of 65536 bytes: base + blocks[i], blocks ascending.
    virtual bool read_blocks(const std::string& path, std::uint32_t base_block, const std::uint16_t* blocks,
                             std::uint32_t count, std::uint64_t file_size, iread_completer* completer) = 0;
    virtual platform::event& get_cancel_event() = 0;
    virtual void on_file_closed(const std::string& path) = 0;
    virtual void on_file_released(const std::string& path) = 0;
};
