#include "config/config.h"

namespace postwarden::config {
namespace {
Settings g_current;
}

const Settings& current() { return g_current; }
void set_current_for_tests(const Settings& settings) { g_current = settings; }

}  // namespace postwarden::config
