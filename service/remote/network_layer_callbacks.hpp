// The callback interfaces that the network layers call: data sources and sinks of transfers,
// listing entries, session shortages and retry questions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Data source of an upload.
class inetwork_layer_callback {
public:
    virtual ~inetwork_layer_callback() = default;
    // Fills buffer with the next length bytes of the file (fewer only at its end); restart set
    // means start again from byte 0. False aborts the upload.
    virtual bool read_next(char* buffer, std::size_t length, bool restart) = 0;
    // For an upload of open size: up to length next bytes, waiting until some are there; 0 at the
    // end of the file, -1 aborts the upload. restart as above.
    virtual std::int64_t read_some(char*, std::size_t, bool) { return -1; }
};

// Data sink of a range read.
class inetwork_layer_read_callback {
public:
    virtual ~inetwork_layer_read_callback() = default;
    // length bytes arrived; end set (with null data and length 0) ends one response body. False
    // stops the transfer.
    virtual bool on_data(const char* data, std::size_t length, bool end) = 0;
    // Bytes the sink takes without waiting for whoever consumes them. A layer that can give its
    // session back delivers no more than that, gives the session back and calls wait_for_room.
    virtual std::uint64_t room() { return UINT64_MAX; }
    // Returns once room() is above 0, true, or false when the transfer is to end.
    virtual bool wait_for_room() { return true; }
};

// Data sink of read_blocks.
class iread_completer {
public:
    static constexpr std::uint32_t run_starts = 0xFFFFFFFFu;
    virtual ~iread_completer() = default;
    // (null, run_starts): the next run of blocks starts; (data, n): n more bytes of the run in
    // order; (null, 0): the run ended short or starts again.
    virtual void on_block_data(const char* data, std::uint32_t length) = 0;
};

class inetwork_layer_misc_callback {
public:
    virtual ~inetwork_layer_misc_callback() = default;
    virtual bool on_read_sessions_exhausted() = 0;
    virtual bool on_write_sessions_exhausted() = 0;
};

class ilist_callback {
public:
    static constexpr std::int64_t unknown_time = -1;
    virtual ~ilist_callback() = default;
    // Number of entries to come, -1 unknown.
    virtual void reserve(std::int64_t count) = 0;
    // One child of the listed folder. Times are seconds since 1970-01-01 UTC, -1 unknown.
    virtual bool on_entry(std::u16string_view name, bool is_folder, std::uint64_t size, const char16_t* short_name,
                          std::uint32_t short_value, std::int64_t last_modified, std::int64_t created,
                          std::int64_t last_accessed) = 0;
    // Change stamp of the listed folder itself.
    virtual void set_folder_stamp(std::int64_t stamp) = 0;
    // The listing could not show names that begin with a dot: their absence says nothing.
    virtual void hidden_names_left_out() {}
};

// Asked after a failed attempt; true means try again.
class inetwork_layer_error_callback {
public:
    virtual ~inetwork_layer_error_callback() = default;
    virtual bool on_error(std::string_view text) = 0;
    // The attempt failed while the thread's cancel event was set.
    virtual bool on_cancel() = 0;
};
