#pragma once

// A test program that runs with the palette a desktop delivers: KESTU_TEST_PALETTE names it (light
// or dark), and before the application object is made the program takes it through a platform
// theme, as a desktop gives it to every program: qt6ct with its "airy" (light) or "darker" (dark)
// colour scheme, read from a configuration folder of the program's own.

#include "support/TemporaryDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kestu::testing {

// The palette KESTU_TEST_PALETTE names ("light", "dark"), or "" for the program's default one.
inline std::string requestedPalette() {
    const char* value = std::getenv("KESTU_TEST_PALETTE");
    return value != nullptr ? value : "";
}

// Sets the platform theme up for the requested palette; call before the application object exists.
// False, with a message, for a name it does not know.
inline bool usePlatformPalette() {
    const std::string palette = requestedPalette();
    if (palette.empty()) return true;
    if (palette != "light" && palette != "dark") {
        std::fprintf(stderr, "KESTU_TEST_PALETTE is light or dark, not \"%s\"\n", palette.c_str());
        return false;
    }
    static TemporaryDirectory config;
    std::filesystem::create_directories(config / "qt6ct");
    std::ofstream(config / "qt6ct" / "qt6ct.conf")
        << "[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/" << (palette == "dark" ? "darker" : "airy")
        << ".conf\ncustom_palette=true\n";
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "qt6ct", 1);
    return true;
}

} // namespace kestu::testing
