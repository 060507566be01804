/*
 * Runs one seeded stream of generated operations on a reference posix_folder and on the target,
 * and compares each pair of answers. Writes are read back, set-times and chmod are followed by a
 * stat, and stats go through the time model. The run stops at the first disagreement and keeps the
 * last lines leading to it. It then compares the target's tree with the reference and, when a
 * server side is given, the server's folder too.
 */
#include "tests/random_ops/checker.hpp"

#include <ctime>
#include <deque>

#include "tests/random_ops/op_generator.hpp"
#include "tests/random_ops/time_model.hpp"
#include "tests/random_ops/tree_compare.hpp"

namespace random_ops {

namespace {

// How many described operations the replay window holds; the oldest line is dropped from the front
// once a new one passes this count.
constexpr std::size_t replay_lines = 24;

stamp clock_now(clockid_t clock)
{
    // Zeroed first, and clock_gettime's result is not checked, so a failing call yields a zero
    // stamp.
    struct timespec t {};
    ::clock_gettime(clock, &t);
    return { t.tv_sec, t.tv_nsec };
}

// A folder that cannot be walked (the drive went away) is a difference, not a crash of the checker.
std::vector<std::string> walked(const std::filesystem::path& target, const std::filesystem::path& reference)
{
    try {
        return compare_trees(target, reference);
    } catch (const std::filesystem::filesystem_error& e) {
        return { std::string("cannot compare: ") + e.what() };
    }
}

}  // namespace

std::string check_report::summary() const
{
    std::string s = std::to_string(operations_run) + " operations";
    // A passing report gives only the count, e.g. "2000 operations, no difference".
    if (passed()) return s + ", no difference";
    if (!first_difference.empty()) {
        s += "\nfirst difference: " + first_difference + "\nleading up to it:";
        for (const auto& line : recent) s += "\n  " + line;
    }
    for (const auto& line : target_tree) s += "\ntarget against reference: " + line;
    for (const auto& line : server_tree) s += "\nserver against reference: " + line;
    return s;
}

check_report run_check(file_system& target, const std::filesystem::path& target_root,
                       const std::filesystem::path& reference, const check_options& options)
{
    check_report report;
    posix_folder ref(reference);
    op_generator gen(options.seed, reference, options.replace_folders, options.dot_names);
    time_model times(clock_now(CLOCK_REALTIME));
    std::deque<std::string> recent;
    for (std::uint64_t i = 0; i < options.operations; ++i) {
        operation op = gen.next();
        // Taken before either side applies the operation and handed to times.after with the
        // reference's answer.
        const stamp began = clock_now(CLOCK_REALTIME_COARSE);
        outcome want = ref.apply(op);
        outcome got = target.apply(op);
        std::string line = "#" + std::to_string(i) + " " + describe(op);
        recent.push_back(line);
        if (recent.size() > replay_lines) recent.pop_front();
        // Set before any break, so the operation that differed is counted.
        report.operations_run = i + 1;
        // Counted by the reference's error class, including for the operation that then differs.
        ++report.answers[static_cast<std::size_t>(op.kind)][static_cast<std::size_t>(want.error)];
        std::string diff = difference(got, want);
        times.after(op, want, began);
        // Only a stat whose plain answers agree gets its times checked against the model.
        if (diff.empty() && op.kind == op_kind::stat) diff = times.difference(op.path, got, want, clock_now(CLOCK_REALTIME));
        // Read back what a write put down at once, so that a lost write shows before a later
        // truncate or delete can hide it; stat what a set-times or chmod set.
        if (diff.empty() && op.kind == op_kind::write && want.error == error_class::ok && op.length > 0) {
            operation back { op_kind::read, op.path, {}, op.offset, op.length };
            // The same offset and length are read from the target first, then from the reference.
            if (diff = difference(target.apply(back), ref.apply(back)); !diff.empty()) diff = "read back: " + diff;
        }
        if (diff.empty() && (op.kind == op_kind::set_times || op.kind == op_kind::chmod) && want.error == error_class::ok) {
            const operation back { op_kind::stat, op.path };
            const outcome t = target.apply(back), r = ref.apply(back);
            diff = difference(t, r);
            if (diff.empty()) diff = times.difference(op.path, t, r, clock_now(CLOCK_REALTIME));
            if (!diff.empty()) diff = "stat after: " + diff;
        }
        if (!diff.empty()) {
            report.first_difference = line + ": " + diff;
            report.recent.assign(recent.begin(), recent.end());
            break;
        }
    }
    // Tree comparisons run even after an early stop, so a failing report carries both kinds of
    // difference.
    report.target_tree = walked(target_root, reference);
    // server_side is called only after the loop and only when set.
    if (options.server_side) report.server_tree = walked(options.server_side(), reference);
    return report;
}

}  // namespace random_ops
