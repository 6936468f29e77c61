#pragma once

#include "HidDeviceInfo.h"

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

struct udev;
struct udev_monitor;

// Whether udev has finished setting up hidraw nodes, as far as one listener can
// tell. udev writes a node's database entry before it gives the node to the
// seat's user, and announces the node after both; an announced node is set up
// even without an entry (udev deletes it when the node's processing fails, and
// still announces it).
//
// The backend keeps one, fed by its monitor. A caller that decides at once and
// runs no event loop keeps its own and waits with it; what that wait heard
// words the listing's reasons.
class UdevReadiness
{
public:
    // True when a udev daemon runs here (its control socket is there). Where
    // none runs (a container given a node, a chroot) nothing ever finishes
    // setting a node up: every node counts as set up.
    static bool running();
    // Where udev keeps its runtime files; "/run/udev" unless a test says otherwise.
    static void setRuntimeDirectory (std::string directory);
    // udev has written the database entry of the device with this number;
    // a device with no node (0) has nothing for udev to set up.
    static bool hasDatabaseEntry (dev_t number);
    // A monitor of udev's announcements of hidraw nodes; fd is its
    // descriptor, or -1 when it cannot be heard (no netlink in a container,
    // for one).
    static udev_monitor* openMonitor (udev* u, int& fd);

    // An announcement the monitor heard.
    void heard (const char* action, const char* devnode);
    // Corrects a listing by what has been heard: a node seen before its entry
    // was there counts as set up only once its announcement has come. Nodes
    // set up when first seen are taken as they are.
    void apply (std::vector<HidDeviceInfo>& devices);

    // Waits up to timeoutMs for udev to finish setting up every node of the
    // attached controllers of a device type; true when none is left
    // unfinished. Nodes udev announced meanwhile without a database entry
    // are remembered: from then on they are said to be ones udev has not
    // finished, not ones to try again in a moment.
    bool await (int deviceType, int timeoutMs);

    // "udev is still setting up <nodes>; try again in a moment" for the
    // interfaces given that udev has not finished (that it has not finished,
    // and where to look, once a wait has heard udev give up on them), or empty.
    std::string settingUpText (const std::vector<HidDeviceInfo>& interfaces) const;

private:
    static std::string runtimeDirectory;

    std::set<std::string> m_unannounced, m_announced;
    // Nodes the last wait heard announced that still had no database entry:
    // waiting more will not bring their entries. A node still unannounced may
    // only be slow, and is not among them.
    std::set<std::string> m_failedNodes;
};
