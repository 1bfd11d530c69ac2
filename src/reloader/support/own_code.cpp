#include "support/own_code.hpp"

namespace ts {

namespace {
thread_local bool t_inside = false;
}

bool in_own_code() noexcept { return t_inside; }

OwnCodeScope::OwnCodeScope() noexcept : was_inside_(t_inside) { t_inside = true; }
OwnCodeScope::~OwnCodeScope() { t_inside = was_inside_; }

UserCodeScope::UserCodeScope() noexcept : was_inside_(t_inside) { t_inside = false; }
UserCodeScope::~UserCodeScope() { t_inside = was_inside_; }

}  // namespace ts
