#pragma once
#include "larkhome/testing/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace larkhome::test {

namespace fs = std::filesystem;

using larkhome::testing::read_file;
using larkhome::testing::write_file;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir : public larkhome::testing::TempDir {
public:
    TempDir() : larkhome::testing::TempDir("lh-core-test") {}
};

}  // namespace larkhome::test
