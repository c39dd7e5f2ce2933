#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // No test may need a sound card.
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
