// storelet: the per-user record of the package names the installer has
// installed, one name per line in a text file in the user-data directory.
#include <kxbind.hpp>

namespace {

using namespace kx;

void exec(module_builder& m) { m.doc("Utilities to handle appdirs and store application data."); }

}  // namespace

KX_MODULE(storelet, exec)
