#include "HidPermission.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace
{
    const char* const ruleFileName = "70-zqd-4400.rules";
    const char* const triggerCommand = "sudo udevadm trigger --subsystem-match=hidraw --action=change";
}

std::vector<std::string> udevRuleDirectories()
{
    // Where udev reads rules from, first to last (Debian 12 and the systemd default).
    return { "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
             "/usr/lib/udev/rules.d", "/lib/udev/rules.d" };
}

AccessRule accessRule (const HidDeviceInfo& device, const std::vector<std::string>& ruleDirectories, std::string* maskedBy)
{
    if (device.seatAccess)
        return AccessRule::applied;

    // udev reads a rule file's name from the first folder that has it, which
    // overrides the same name further down; an empty file there, a link to
    // /dev/null or one that leads nowhere masks the rule. Copying the rule
    // over such an entry writes through the link (into /dev/null): the entry
    // has to go first.
    auto holdsRule = [] (const std::string& path)
    {
        struct stat st {};
        return ::stat (path.c_str(), &st) == 0 && S_ISREG (st.st_mode) && st.st_size > 0;
    };
    for (size_t i = 0; i < ruleDirectories.size(); ++i)
    {
        const auto path = ruleDirectories[i] + "/" + ruleFileName;
        struct stat st {};
        if (::lstat (path.c_str(), &st) != 0)
            continue;
        if (holdsRule (path))
            return AccessRule::installedNotApplied;
        if (maskedBy != nullptr)
            *maskedBy = path;
        // Removing the mask brings back the rule underneath only if there is one.
        for (size_t j = i + 1; j < ruleDirectories.size(); ++j)
            if (holdsRule (ruleDirectories[j] + "/" + ruleFileName))
                return AccessRule::masked;
        return AccessRule::maskedNotInstalled;
    }
    return AccessRule::notInstalled;
}

std::string openFailureText (const std::string& devnode, int error, AccessRule rule, const std::string& maskedBy)
{
    if (error != EACCES && error != EPERM)
        return devnode + ": " + std::strerror (error);

    const std::string denied = devnode + ": permission denied: ";
    switch (rule)
    {
        case AccessRule::applied:
            return denied + "the controller is open to the user at the active local seat, and this "
                            "session is not that (a remote or inactive session, or a sandbox): run the "
                            "updater in the desktop session at the computer the controller is plugged into";
        case AccessRule::installedNotApplied:
            return denied + "the udev rule " + ruleFileName + " is installed but has not been applied to "
                            "the controller yet: plug the controller in again, or run " + triggerCommand;
        case AccessRule::masked:
            return denied + "the udev rule " + ruleFileName + " is masked by " + maskedBy + ": remove "
                            + maskedBy + ", then plug the controller in again or run " + triggerCommand;
        case AccessRule::maskedNotInstalled:
            return denied + "the udev rule " + ruleFileName + " is masked by " + maskedBy + " and not installed: remove "
                            + maskedBy + ", install the rule (see the README), then plug the controller in again or run "
                            + triggerCommand;
        case AccessRule::notInstalled:
            break;
    }
    return denied + "install the udev rule " + ruleFileName + " (see the README), then plug the "
                    "controller in again or run " + triggerCommand;
}

std::string openFailureOf (const HidDeviceInfo& device, int error)
{
    std::string maskedBy;
    const auto rule = accessRule (device, udevRuleDirectories(), &maskedBy);
    return openFailureText (device.devnode, error, rule, maskedBy);
}
