// The registry modes of the platform helper program (registry_helper.cpp).
#pragma once

namespace vexa::platform::testhelp {

constexpr int kNotARegistryMode = -1;

// Runs a "reg-..." mode and returns the exit code, or kNotARegistryMode.
int RunRegistryMode(int argc, char** argv);

}  // namespace vexa::platform::testhelp
