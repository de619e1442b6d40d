// A module whose dependency is missing from the loader's search.
extern "C" int VexaTestDependencyAnswer();
extern "C" __attribute__((visibility("default"))) int VexaTestNeedsDependency() {
  return VexaTestDependencyAnswer();
}
