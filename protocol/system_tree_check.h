// Linux system folders, refused as mount points to every caller, root
// included: a RAM disk there would hide what the system runs on. Both
// programs ask it, kelvane before it registers a volume and the helper
// before it mounts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kelvane::SystemTreeCheck {

// True when `path` (absolute) is one of, or lies inside one of, /proc,
// /sys, /dev, /run, /boot, /etc, /usr, /bin, /sbin, /lib* or /var/lib, or is
// exactly /, /var, /home or /root. Below /run, only what lies inside
// /run/user/<uid> and /run/media/<userName> is the caller's own and allowed.
// Compared component by component: repeated and trailing slashes do not
// count, and nothing is resolved (the helper refuses links anyway).
bool isSystemTree(std::string_view path, uid_t uid, std::string_view userName);

// "Cannot mount RAM disk at <path>. This location is a system folder and
// cannot be used as a mount point."
std::string message(std::string_view path);

}  // namespace kelvane::SystemTreeCheck
