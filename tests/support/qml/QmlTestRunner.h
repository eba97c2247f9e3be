// The main function of every Qt Quick test executable (kestu_add_qml_test generates one per
// test): prepares the platform for the test's display, then runs the test files named with
// -input through Qt Quick Test with "qrc:/qt/qml" (where Kestu's static QML modules live) on the
// engine's import paths.
//
// display "offscreen": QT_QPA_PLATFORM=offscreen; Qt then renders in software, which draws no
//   ShaderEffect and no Qt5Compat effect.
// display "xvfb": the X server that scripts/services/xvfb.sh started (KESTU_TEST_DISPLAY,
//   KESTU_TEST_XAUTHORITY) through xcb, so OpenGL (Mesa llvmpipe) draws every effect. Without
//   that server the test is skipped (exit code 77).
// Every test reads desktop settings from GSettings' memory backend, so the host's settings never
// leak into a test and tests can change them.
#pragma once

namespace kestu::test {

inline constexpr int skippedExitCode = 77;

int runQmlTests(int argc, char** argv, const char* name, const char* display, const char* sourceDir);

} // namespace kestu::test
