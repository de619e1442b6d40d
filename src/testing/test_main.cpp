// The main function of every test program. Before any test runs, $VEXA_ROOT
// points at a fresh throw-away machine root, so that nothing a test does
// outside its own temporary root (a plain TEST, a log line after a fixture's
// root is gone, a product program started without a root) reaches the machine's
// real root. The folder is removed when the process exits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "testing/files.h"

namespace {

// Made before anything else can log, removed by its destructor at exit: that
// runs after the logging library's own exit hook (registered later, on first
// use) has written the lines it still held. A forked child that calls exit()
// leaves the folder to the process that made it.
class ProgramRootFolder {
 public:
  ~ProgramRootFolder() {
    if (getpid() == owner_) delete folder_;  // removes it
  }
  bool Create() {
    owner_ = getpid();
    return folder_->Create("vexa-program-root");
  }
  const std::string& path() const { return folder_->path(); }

 private:
  // Never destroyed in a forked child, whose copy would remove the folder.
  vexa::testkit::TemporaryFolder* folder_ = new vexa::testkit::TemporaryFolder;
  pid_t owner_ = 0;
};

ProgramRootFolder& ProgramRoot() {
  static ProgramRootFolder root;
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ProgramRoot().Create()) {
    std::fprintf(stderr, "cannot create the test program's machine root\n");
    return 1;
  }
  // Always replaced: a root given from outside may be a real one.
  setenv("VEXA_ROOT", ProgramRoot().path().c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
