// The launcher's version, from the build (the project version in CMakeLists.txt).
#pragma once

namespace gatehop {

inline constexpr const char* kLauncherVersion = GATEHOP_VERSION;

}  // namespace gatehop
