#pragma once
// The statistics' own records: per drive (attached to its connection), per subscription (one per
// client and drive), per matching operation, and the update settings a client gave.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class iconnection;
class periodic_timer;
class transfer_op;

namespace statistics_ns {

inline constexpr std::uint64_t low48 = (std::uint64_t { 1 } << 48) - 1;
inline constexpr std::uint16_t running_bit = 1;

// One operation seen by one subscription. Reads and writes take long records (offset and size).
struct op_record {
    transfer_op* op = nullptr;  // null once the operation ended
    std::uint16_t flags = 0;    // the operation's kind, running_bit while it runs
    std::uint64_t offset = 0;   // low 48 bits
    std::uint64_t size = 0;     // low 48 bits
    std::string path;
    bool is_long = false;
};

// Records are reused: the pool grows in chunks and keeps what comes back.
class record_pool {
public:
    static constexpr std::size_t chunk = 64;
    op_record* take();
    void give_back(op_record* record);

private:
    std::vector<std::unique_ptr<op_record[]>> chunks_;
    std::vector<op_record*> free_;
};

struct drive_record;
struct timer;

struct subscription {
    std::shared_ptr<iconnection> connection;
    drive_record* drive = nullptr;
    std::uint32_t drive_index = 0;
    std::uint32_t client_id = 0;
    std::uint32_t mask = 0;
    timer* settings = nullptr;
    std::list<op_record*> longs;
    std::list<op_record*> shorts;
};

// Attached to its connection; its lock guards everything here and the records of the operations.
struct drive_record {
    std::weak_ptr<iconnection> connection;
    bool enabled = false;
    std::list<subscription*> subscriptions;
    record_pool short_pool;
    record_pool long_pool;
    std::mutex lock;
};

// Update settings: kept as the client gave them. The timer they make does nothing.
struct timer {
    std::uint32_t interval_ms = 0;
    std::uint8_t flag = 0;
    std::uint32_t identifier = 0;
    std::unique_ptr<periodic_timer> periodic;
    std::vector<subscription*> users;
    ~timer();
};

struct client_record {
    std::list<std::unique_ptr<subscription>> subscriptions;
    std::list<std::unique_ptr<timer>> settings;
};

} // namespace statistics_ns
