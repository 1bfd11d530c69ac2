#include <cstdio>
#include <cstdlib>

#include "support/ref.hpp"

namespace ts {

void invariant_failed(const char* expr, const char* message, const char* file, int line) {
    std::fprintf(stderr, "tessaro: internal invariant broken: %s: %s (%s:%d)\n", message, expr,
                 file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ts
