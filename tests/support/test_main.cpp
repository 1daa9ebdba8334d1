// Test entry: the framework is initialised once for the whole test program,
// as the application object would do it.
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer framework;
  if (!framework.IsOk()) return 2;
  return RUN_ALL_TESTS();
}
