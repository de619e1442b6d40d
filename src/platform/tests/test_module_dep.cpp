// A library the module below needs, kept where the loader does not look.
extern "C" __attribute__((visibility("default"))) int VexaTestDependencyAnswer() { return 7; }
