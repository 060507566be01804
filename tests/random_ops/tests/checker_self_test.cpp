// The checker against local folders: a correct folder passes a long run, and each planted fault
// (a write that is dropped, a rename that is lost, a folder removed with its contents, an open file
// lost with its name, a descriptor that follows its name to another file, set times or a mode that
// are dropped, a set time shown again after a write, a change whose time is cut to the second, a
// server copy missing a change) is reported at the operation that shows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/random_ops/checker.hpp"
#include "tests/random_ops/op_generator.hpp"

namespace {

namespace fs = std::filesystem;
using namespace random_ops;

class temp_folder {
public:
    temp_folder()
    {
        char tmpl[] = "/tmp/qm-rops-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~temp_folder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* p) const { return path_ / p; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

enum class fault { drop_write, lose_rename, rmdir_not_empty, unlinked_file_lost, descriptor_follows_name, drop_times,
                   drop_mode, set_time_outlives_write, write_time_in_whole_seconds };

// A local folder with one fault: the nth operation of its kind that would do something is answered
// as a success and done wrong.
class faulty_folder : public file_system {
public:
    faulty_folder(fs::path root, fault f, int nth) : inner_(std::move(root)), fault_(f), nth_(nth) {}

    outcome apply(const operation& op) override
    {
        const fs::path at = inner_.root() / op.path;
        switch (fault_) {
        case fault::drop_write:
            if (op.kind == op_kind::write && op.length > 0 && fs::is_regular_file(at) && ++seen_ == nth_) {
                outcome o;
                o.size = static_cast<std::int64_t>(std::max<std::uint64_t>(fs::file_size(at), op.offset + op.length));
                return o;
            }
            break;
        case fault::lose_rename:
            if (op.kind == op_kind::rename && fs::is_regular_file(at) && !fs::exists(inner_.root() / op.to) && ++seen_ == nth_)
                return {};
            break;
        case fault::rmdir_not_empty:
            if (op.kind == op_kind::rmdir && fs::is_directory(at) && !fs::is_empty(at) && ++seen_ == nth_) {
                fs::remove_all(at);
                return {};
            }
            break;
        case fault::unlinked_file_lost:
            if (op.kind == op_kind::open_unlink && fs::is_regular_file(at) && ++seen_ == nth_) {
                fs::remove(at);
                return outcome::failed(ENOENT);
            }
            break;
        case fault::descriptor_follows_name: {
            const fs::path to = inner_.root() / op.to;
            if (op.kind == op_kind::rename_over_open && fs::is_regular_file(at) && fs::is_regular_file(to) &&
                op.path != op.to && fs::file_size(at) != fs::file_size(to) && ++seen_ == nth_) {
                // Reads what the name holds after the rename instead of the file it opened.
                fs::rename(at, to);
                operation read_all { op_kind::read, op.to, {}, 0, fs::file_size(to) };
                outcome o = inner_.apply(read_all);
                o.size = static_cast<std::int64_t>(o.data.size());
                return o;
            }
            break;
        }
        case fault::drop_times:
            if (op.kind == op_kind::set_times && fs::exists(at) && ++seen_ == nth_) return {};
            break;
        case fault::drop_mode:
            // A mode the entry does not have yet, so the loss shows.
            if (op.kind == op_kind::chmod && fs::exists(at) &&
                static_cast<unsigned>(fs::status(at).permissions() & fs::perms::mask) != op.mode && ++seen_ == nth_)
                return {};
            break;
        case fault::set_time_outlives_write:
            if (op.kind == op_kind::set_times) {
                outcome o = inner_.apply(op);
                if (o.error == error_class::ok) set_[op.path] = op;
                return o;
            }
            if (op.kind == op_kind::write && op.length > 0 && set_.contains(op.path) && fs::is_regular_file(at) &&
                ++seen_ >= nth_) {
                // The write lands, then the time set before it is shown again (from the nth on).
                outcome o = inner_.apply(op);
                inner_.apply(set_[op.path]);
                return o;
            }
            break;
        case fault::write_time_in_whole_seconds:
            if ((op.kind == op_kind::write || op.kind == op_kind::truncate) && fs::is_regular_file(at) && ++seen_ >= nth_) {
                // The change lands with its time cut to the second (from the nth on).
                outcome o = inner_.apply(op);
                struct stat st {};
                if (o.error == error_class::ok && ::stat(at.c_str(), &st) == 0) {
                    const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec, 0}};
                    ::utimensat(AT_FDCWD, at.c_str(), times, 0);
                }
                return o;
            }
            break;
        }
        return inner_.apply(op);
    }

    bool planted() const { return seen_ >= nth_; }

private:
    posix_folder inner_;
    std::map<std::string, operation> set_;  // the last set-times of each path
    fault fault_;
    int nth_;
    int seen_ = 0;
};

TEST(RandomOpsChecker, ACorrectFolderPassesAndEveryKindAndRefusalIsExercised)
{
    temp_folder target, reference;
    posix_folder folder(target.path());
    check_options options;
    options.seed = 8;
    options.operations = 4000;
    options.server_side = [&] { return target.path(); };
    auto report = run_check(folder, target.path(), reference.path(), options);
    ASSERT_TRUE(report.passed()) << report.summary();
    EXPECT_EQ(report.operations_run, 4000u);

    auto count = [&](op_kind k, error_class c) { return report.answers[static_cast<int>(k)][static_cast<int>(c)]; };
    for (std::size_t k = 0; k < op_kind_count; ++k)
        EXPECT_GT(count(op_kind(k), error_class::ok), 10u) << name(op_kind(k));
    // The refusals a drive must give like a local disk.
    EXPECT_GT(count(op_kind::create, error_class::exists), 0u);
    EXPECT_GT(count(op_kind::mkdir, error_class::exists), 0u);
    EXPECT_GT(count(op_kind::rmdir, error_class::not_empty), 0u);
    EXPECT_GT(count(op_kind::rmdir, error_class::not_dir), 0u);
    EXPECT_GT(count(op_kind::write, error_class::is_dir), 0u);
    EXPECT_GT(count(op_kind::read, error_class::not_found), 0u);
    EXPECT_GT(count(op_kind::unlink, error_class::is_dir), 0u);
    EXPECT_GT(count(op_kind::list, error_class::not_dir), 0u);
    EXPECT_GT(count(op_kind::rename, error_class::not_found), 0u);
    EXPECT_GT(count(op_kind::rename, error_class::is_dir), 0u);       // a file onto a folder
    EXPECT_GT(count(op_kind::rename, error_class::not_dir), 0u);      // a folder onto a file
    EXPECT_GT(count(op_kind::rename, error_class::invalid), 0u);      // a folder into itself
    EXPECT_GT(count(op_kind::create, error_class::not_dir), 0u);      // under a file
    EXPECT_GT(count(op_kind::set_times, error_class::not_found), 0u);
}

TEST(RandomOpsChecker, TheSameSeedGivesTheSameStream)
{
    temp_folder a, b;
    op_generator ga(42, a.path()), gb(42, b.path());
    posix_folder fa(a.path()), fb(b.path());
    for (int i = 0; i < 500; ++i) {
        auto oa = ga.next(), ob = gb.next();
        ASSERT_EQ(describe(oa), describe(ob)) << "operation " << i;
        fa.apply(oa);
        fb.apply(ob);
    }
}

struct planted_case {
    const char* name;
    fault kind;
    int nth;
    const char* expect;  // in the report's first difference or end comparison
};

class PlantedFault : public testing::TestWithParam<planted_case> {};

TEST_P(PlantedFault, IsReported)
{
    const auto& c = GetParam();
    temp_folder target, reference;
    faulty_folder folder(target.path(), c.kind, c.nth);
    check_options options;
    options.seed = 3;
    options.operations = 3000;
    auto report = run_check(folder, target.path(), reference.path(), options);
    ASSERT_TRUE(folder.planted()) << "the stream never reached the fault";
    ASSERT_FALSE(report.passed());
    EXPECT_NE(report.summary().find(c.expect), std::string::npos) << report.summary();
    EXPECT_LT(report.operations_run, options.operations) << "the run should stop at the first difference";
    std::printf("%s\n", report.summary().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlantedFault,
    testing::Values(planted_case { "DroppedWrite", fault::drop_write, 5, "read back: data differ" },
                    planted_case { "LostRename", fault::lose_rename, 3, "first difference" },
                    planted_case { "RmdirOfAFullFolder", fault::rmdir_not_empty, 1, "target: ok, reference: not empty" },
                    planted_case { "UnlinkedOpenFileLost", fault::unlinked_file_lost, 1, "target: not found" },
                    planted_case { "DescriptorFollowsItsName", fault::descriptor_follows_name, 1,
                                   "rename-over-open" },
                    planted_case { "SetTimesDropped", fault::drop_times, 2, "stat after: modification time" },
                    planted_case { "ChmodDropped", fault::drop_mode, 2, "stat after: mode" },
                    planted_case { "ASetTimeOutlivesAWrite", fault::set_time_outlives_write, 1,
                                   "changed since any time was set" },
                    planted_case { "AChangesTimeCutToTheSecond", fault::write_time_in_whole_seconds, 1,
                                   "changed at or after" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RandomOpsChecker, AServerCopyMissingAChangeIsReported)
{
    temp_folder target, reference, server;
    posix_folder folder(target.path());
    check_options options;
    options.seed = 11;
    options.operations = 400;
    fs::path changed;
    options.server_side = [&] {
        // What the server kept: the target's files with the last upload of one file lost.
        fs::copy(target.path(), server.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const auto& e : fs::recursive_directory_iterator(server.path()))
            if (e.is_regular_file() && e.file_size() > 0) changed = e.path();
        if (!changed.empty()) fs::resize_file(changed, fs::file_size(changed) - 1);
        return server.path();
    };
    auto report = run_check(folder, target.path(), reference.path(), options);
    ASSERT_FALSE(changed.empty());
    EXPECT_TRUE(report.first_difference.empty()) << report.summary();
    EXPECT_TRUE(report.target_tree.empty()) << report.summary();
    ASSERT_EQ(report.server_tree.size(), 1u) << report.summary();
    EXPECT_NE(report.server_tree[0].find(fs::relative(changed, server.path()).string() + ": size"), std::string::npos)
        << report.server_tree[0];
}

}  // namespace
