// main() of the test programs that load images: a load starts its decoder
// from the file of the program it runs in.
#include <gtest/gtest.h>

#include "decode/load.h"

int main(int argc, char** argv) {
  prepare_to_decode(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
