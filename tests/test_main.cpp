// main() of the test programs that load images: their decoders come from a
// starter forked before anything else.
#include <gtest/gtest.h>

#include "decode/load.h"

int main(int argc, char** argv) {
  make_starter(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
