#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "libs/zelq_common/testing/webrtc_loopback.hpp"

namespace zelq_common::testing {

// A test with the loopback world around it.
class WebrtcWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = WebrtcLoopback::start();
        ASSERT_TRUE(started) << started.error().text();
        world = std::move(*started);
    }

    std::unique_ptr<WebrtcLoopback> world;
};

}  // namespace zelq_common::testing
