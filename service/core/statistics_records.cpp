/*
 * Hands out op_record slots from chunks the pool owns for its whole life, and takes them back
 * cleared for reuse. The timer destructor is defined here, where periodic_timer's type is
 * complete.
 */
#include "service/core/statistics_records.hpp"

#include "service/ground/periodic_timer.hpp"

namespace statistics_ns {

op_record* record_pool::take()
{
    if (free_.empty()) {
        chunks_.push_back(std::make_unique<op_record[]>(chunk));
        op_record* fresh = chunks_.back().get();
        // Pushed in reverse order, so the first slot of the chunk is the first one taken from the
        // back.
        for (std::size_t i = chunk; i-- > 0;)
            free_.push_back(fresh + i);
    }
    op_record* record = free_.back();
    free_.pop_back();
    return record;
}

void record_pool::give_back(op_record* record)
{
    record->op = nullptr;
    record->path.clear();
    free_.push_back(record);
}

timer::~timer() = default;

} // namespace statistics_ns
