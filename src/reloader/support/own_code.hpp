// The "own code" scope. The system is written in C++ and has no Python frames
// of its own; when C++ calls into Python on its own behalf (compiling source,
// talking to the debugger, formatting a report) it enters this scope, so that
// stream proxies and traceback cleaning can tell its work from the user's.
// The scope is never held around the execution of user code.
#pragma once

namespace ts {

// True while the current thread is inside an OwnCodeScope.
bool in_own_code() noexcept;

class OwnCodeScope {
public:
    OwnCodeScope() noexcept;
    ~OwnCodeScope();
    OwnCodeScope(const OwnCodeScope&) = delete;
    OwnCodeScope& operator=(const OwnCodeScope&) = delete;

private:
    bool was_inside_;
};

// Leaves the own-code scope for a block, for the rare call back into user
// code made while the scope is held.
class UserCodeScope {
public:
    UserCodeScope() noexcept;
    ~UserCodeScope();
    UserCodeScope(const UserCodeScope&) = delete;
    UserCodeScope& operator=(const UserCodeScope&) = delete;

private:
    bool was_inside_;
};

}  // namespace ts
