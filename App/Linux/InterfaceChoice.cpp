#include "InterfaceChoice.h"

#include <algorithm>
#include <cstdio>

namespace
{
    const char* const updateProtocolName = "the ZQD-4400's update protocol";

    std::string hex4 (int v)
    {
        char text[8];
        std::snprintf (text, sizeof (text), "0x%04X", v & 0xFFFF);
        return text;
    }
}

InterfaceChoice chooseInterface (const std::vector<HidDeviceInfo>& interfaces, bool allArrived)
{
    InterfaceChoice choice;
    size_t expected = 0;
    for (const auto& d : interfaces)
        expected = std::max (expected, (size_t) std::max (0, d.hidInterfaces));
    const bool several = std::max (interfaces.size(), expected) > 1;

    // 0: vendor-defined, 1: descriptor unread, 2: another page; -1: never.
    auto rank = [several] (const HidDeviceInfo& d)
    {
        if (! d.descriptorRead)
            return 1;
        if (d.numberedReports)
            return -1;
        if (d.usagePage >= 0xFF00)
            return 0;
        return several ? -1 : 2;
    };

    int best = -1, bestRank = 3;
    for (size_t i = 0; i < interfaces.size(); ++i)
    {
        const int r = rank (interfaces[i]);
        if (r >= 0 && r < bestRank)
        {
            best = (int) i;
            bestRank = r;
        }
    }

    choice.decided = bestRank == 0 || allArrived;
    if (! choice.decided)
        return choice;
    choice.chosen = best;

    for (size_t i = 0; i < interfaces.size(); ++i)
    {
        if ((int) i == best)
            continue;
        const auto& d = interfaces[i];
        std::string why;
        if (! d.descriptorRead)
            why = "its report descriptor cannot be read";
        else if (d.numberedReports)
            why = std::string ("numbers its reports (report IDs), which ") + updateProtocolName + " does not use";
        else if (d.usagePage >= 0xFF00)
            why = "usage page " + hex4 (d.usagePage) + ", an earlier interface is the update interface";
        else
            why = "usage page " + hex4 (d.usagePage) + ", not the update interface";
        why = d.interfaceName() + ": " + why;

        if (best < 0)
            choice.problem += (choice.problem.empty() ? "" : "; ") + d.devnode + ": " + why;
        choice.passedOver.push_back ({ i, std::move (why) });
    }
    if (best < 0 && choice.problem.empty())
        choice.problem = "no HID interface";
    return choice;
}
