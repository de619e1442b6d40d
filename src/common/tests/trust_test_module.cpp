// A module that says which build of it was loaded: the checked one, or the
// one another user would put in its place.
extern "C" __attribute__((visibility("default"))) int TrustTestModuleMark() {
  return TRUST_TEST_MARK;
}
