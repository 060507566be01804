#pragma once
// A QUILLMAP_ROOT of its own for one test, so the registry it writes is its own; removed after.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace comtest {

class temp_root_test : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qm_com_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("QUILLMAP_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("QUILLMAP_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path root_;
};

} // namespace comtest
