/*
 * Gives each test of a derived fixture its own fresh directory under /tmp, published through the
 * environment while the test runs; TearDown unpublishes it first, then deletes the whole tree.
 */
#pragma once
// A temporary QUILLMAP_ROOT for one test, removed afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

class temp_root_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qm-core-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::setenv("QUILLMAP_ROOT", tmpl, 1);
    }
    void TearDown() override
    {
        ::unsetenv("QUILLMAP_ROOT");
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path root_;
};
