// A small module for the dynamic-library tests.
extern "C" __attribute__((visibility("default"))) int coreTestPluginAnswer() { return 42; }
