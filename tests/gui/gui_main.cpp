// One QApplication for every test of the suite, on the offscreen platform
// unless a display was chosen on purpose.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A universal scan the window runs is kept in the user's state folder, and
  // a kept one is offered at the wizard's start: the tests keep theirs apart.
  std::string state = "/tmp/tavrin-gui-state-XXXXXX";
  if (::mkdtemp(state.data())) setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  return rc;
}
