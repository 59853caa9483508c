/* SPDX-License-Identifier: MIT */
// Private mount namespaces for the tests, also where they do not run as root: a test that
// lays its own /dev or a tiny tmpfs needs the right to mount, which a user namespace of
// the process's own gives wherever the machine allows unprivileged ones. The process
// keeps its uid and gid (each mapped to itself), so its files and its peers' credentials
// stay what they were; nothing outside the namespaces sees any of it.
#pragma once

#include <string>

namespace wsuh::test {

// Gives the calling thread a mount namespace of its own whose mounts propagate nowhere,
// and the right to mount in it until end_mounting(). As root that is unshare(2) alone.
// Otherwise the right comes from the user namespace the program entered at its start
// (enter_user_namespace_at_start), or, for a process of one thread such as a forked
// child, from one entered now. False, with `reason`, where none of that is allowed.
bool private_mount_namespace(std::string &reason);

// Gives up the right to mount that private_mount_namespace() took for the calling thread,
// so that the code under test runs with no more rights than the test program has.
void end_mounting();

// For a program that is not root and will need private_mount_namespace() on a thread of
// its own: a user namespace can only be entered while a process has one thread, so this
// must run before the first thread starts (from a static constructor). The program keeps
// no capability in effect; private_mount_namespace() takes the one it needs, for the
// calling thread alone. Nothing happens where the program may mount already or the
// machine allows no user namespace; private_mount_namespace() then says why.
void enter_user_namespace_at_start();

}  // namespace wsuh::test
