#include "frame.h"
using namespace frame;
namespace { void exec_stub(const Module& m) { (void)m; } }
FRAME_MODULE(freshen, "stub", exec_stub)
