#pragma once

#include "HidDeviceInfo.h"

#include <string>
#include <vector>

// Why a hidraw node cannot be opened, in words that say what to do about it.

// What stands between the user and a node that cannot be opened.
enum class AccessRule
{
    notInstalled,           // no udev rule for the controller
    masked,                 // an entry of the rule's name in an earlier folder overrides it with nothing
    maskedNotInstalled,     // masked, and no later folder holds the rule either
    installedNotApplied,    // the rule is there, the node has not been through it
    applied                 // the node is the active local seat's; this user is not at it
};

// Where udev reads rules from, first to last.
std::vector<std::string> udevRuleDirectories();

// maskedBy, when given, receives the masking entry's path.
AccessRule accessRule (const HidDeviceInfo& device,
                       const std::vector<std::string>& ruleDirectories = udevRuleDirectories(),
                       std::string* maskedBy = nullptr);

// Why a node could not be opened, with what to do about it; maskedBy names the
// masking entry of a masked rule.
std::string openFailureText (const std::string& devnode, int error, AccessRule rule,
                             const std::string& maskedBy = {});

// The same for a device that just failed to open with error, as the rules
// installed on this system explain it.
std::string openFailureOf (const HidDeviceInfo& device, int error);
