#include "frame.h"
using namespace frame;
namespace { void exec_stub(const Module& m) { (void)m; } }
FRAME_MODULE(mitm, "stub", exec_stub)
