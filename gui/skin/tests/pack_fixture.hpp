#pragma once
// Tests of the skinned controls run with the English pack loaded from beside the test program.

#include "desktop/lang_pack.hpp"

#include <gtest/gtest.h>

class WithPack : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lang::load_language(0)); }
    void TearDown() override { lang::unload_language(); }

    static QRgb pixel_of(int bitmap_id, QPoint at) { return lang::bitmap(bitmap_id).toImage().pixel(at); }
};
