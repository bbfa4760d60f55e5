// reqlet: the installer's requirements check — facts about the machine and
// the interpreter, their validation against the product's limits, and the
// report.
#include <kxbind.hpp>

namespace {

using namespace kx;

void exec(module_builder& m) { m.doc("System requirements utility functions."); }

}  // namespace

KX_MODULE(reqlet, exec)
