#include "UsbGadget.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace
{
    const char* const gadgetRoot = "/sys/kernel/config/usb_gadget/";

    bool writeFile (const std::string& path, const std::string& text)
    {
        const int f = ::open (path.c_str(), O_WRONLY | O_CLOEXEC);
        if (f < 0)
            return false;
        const auto n = ::write (f, text.data(), text.size());
        ::close (f);
        return n == (ssize_t) text.size();
    }

    bool writeBytes (const std::string& path, const std::vector<uint8_t>& bytes)
    {
        return writeFile (path, std::string (bytes.begin(), bytes.end()));
    }

    std::string readFile (const std::string& path)
    {
        std::ifstream in (path);
        std::string s ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        while (! s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    std::string hex4 (int v)
    {
        char b[8];
        std::snprintf (b, sizeof (b), "0x%04x", v & 0xFFFF);
        return b;
    }

    std::vector<std::string> listDir (const std::string& path)
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir (path.c_str()))
        {
            while (dirent* e = ::readdir (d))
                if (e->d_name[0] != '.')
                    names.push_back (e->d_name);
            ::closedir (d);
        }
        return names;
    }
}

UsbGadget::UsbGadget (Options o) : options (std::move (o))
{
    root = gadgetRoot + options.name;
    const auto udcs = listDir ("/sys/class/udc");
    if (udcs.empty())
        error = "no USB device controller (is dummy_hcd loaded?)";
    else
        udc = udcs.front();
    struct stat st {};
    if (error.empty() && ::stat (gadgetRoot, &st) != 0)
        error = std::string (gadgetRoot) + " missing (configfs mounted, libcomposite loaded?)";
}

UsbGadget::~UsbGadget()
{
    std::lock_guard<std::mutex> l (lock);
    tearDown();
}

bool UsbGadget::build (const Description& d)
{
    // A gadget left behind by a killed run would hold the UDC.
    tearDown();

    const auto fn = root + "/functions/";
    bool ok = ::mkdir (root.c_str(), 0755) == 0
           && writeFile (root + "/idVendor", hex4 (d.vendorId))
           && writeFile (root + "/idProduct", hex4 (d.productId))
           && writeFile (root + "/bcdDevice", hex4 (d.bcdDevice))
           && writeFile (root + "/bcdUSB", "0x0200")
           && ::mkdir ((root + "/strings/0x409").c_str(), 0755) == 0
           && writeFile (root + "/strings/0x409/manufacturer", "ZQD")
           && writeFile (root + "/strings/0x409/product", "ZQD-4400")
           && writeFile (root + "/strings/0x409/serialnumber", "0001")
           && ::mkdir ((root + "/configs/c.1").c_str(), 0755) == 0
           && writeFile (root + "/configs/c.1/MaxPower", "100");

    auto addFunction = [&] (const std::string& name, int subclass, int protocol, int length, const std::vector<uint8_t>& desc)
    {
        const auto dir = fn + name;
        return ::mkdir (dir.c_str(), 0755) == 0
            && writeFile (dir + "/subclass", std::to_string (subclass))
            && writeFile (dir + "/protocol", std::to_string (protocol))
            && writeFile (dir + "/report_length", std::to_string (length))
            && writeBytes (dir + "/report_desc", desc)
            && ::symlink (dir.c_str(), (root + "/configs/c.1/" + name).c_str()) == 0;
    };

    // Interfaces are numbered in the order their functions are linked.
    if (ok && options.keyboardFirst)
        ok = addFunction ("hid.keyboard", 1, 1, 8, keyboardReportDescriptor());
    if (ok)
        ok = addFunction ("hid.update", 0, 0, 64, d.reportDescriptor.empty() ? controllerReportDescriptor() : d.reportDescriptor);

    if (! ok)
    {
        error = "cannot build the gadget under " + root + ": " + std::strerror (errno);
        tearDown();
        return false;
    }
    function = fn + "hid.update";
    return true;
}

void UsbGadget::tearDown()
{
    if (deviceFd >= 0)
        ::close (deviceFd);
    deviceFd = -1;
    struct stat st {};
    if (::stat (root.c_str(), &st) != 0)
        return;
    writeFile (root + "/UDC", "\n");
    for (const auto& link : listDir (root + "/configs/c.1"))
        if (link.rfind ("hid.", 0) == 0)
            ::unlink ((root + "/configs/c.1/" + link).c_str());
    ::rmdir ((root + "/configs/c.1/strings/0x409").c_str());
    ::rmdir ((root + "/configs/c.1").c_str());
    for (const auto& f : listDir (root + "/functions"))
        ::rmdir ((root + "/functions/" + f).c_str());
    ::rmdir ((root + "/strings/0x409").c_str());
    ::rmdir (root.c_str());
}

int UsbGadget::openDeviceSide()
{
    // functions/hid.update/dev holds the major:minor of its /dev/hidgN.
    unsigned int major = 0, minor = 0;
    if (std::sscanf (readFile (function + "/dev").c_str(), "%u:%u", &major, &minor) != 2)
        return -1;
    for (const auto& name : listDir ("/dev"))
    {
        if (name.rfind ("hidg", 0) != 0)
            continue;
        struct stat st {};
        const auto path = "/dev/" + name;
        if (::stat (path.c_str(), &st) == 0 && S_ISCHR (st.st_mode) && st.st_rdev == makedev (major, minor))
            return ::open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    return -1;
}

namespace
{
    // The clock file times are taken from, as coarse as they are.
    timespec fileClockNow()
    {
        timespec now {};
        ::clock_gettime (CLOCK_REALTIME_COARSE, &now);
        return now;
    }

    bool before (const timespec& a, const timespec& b)
    {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }
}

std::string UsbGadget::findHostNode (const Description& d, const timespec& boundAt) const
{
    // The host's hidraw node of the update interface, once udevd has handled
    // it (its database entry exists), so that a libudev monitor has heard of
    // it. An unplugged controller's node may come back under the same name
    // and number before udev has handled its removal: an entry written before
    // this plug-in is the old node's, whose removal is still to be announced
    // (udev writes a node's entry anew when it adds it, and an entry may hold
    // nothing else to tell by).
    char id[64];
    std::snprintf (id, sizeof (id), "HID_ID=0003:%08X:%08X", (unsigned) d.vendorId, (unsigned) d.productId);
    const int wantedInterface = options.keyboardFirst ? 1 : 0;
    for (const auto& name : listDir ("/sys/class/hidraw"))
    {
        const auto dir = "/sys/class/hidraw/" + name;
        if (readFile (dir + "/device/uevent").find (id) == std::string::npos)
            continue;
        if (std::atoi (readFile (dir + "/device/../bInterfaceNumber").c_str()) != wantedInterface)
            continue;
        struct stat st {};
        const auto entry = "/run/udev/data/c" + readFile (dir + "/dev");
        if (::stat (entry.c_str(), &st) != 0)
            continue;
        if (before (st.st_mtim, boundAt))
            continue;
        if (::stat (("/dev/" + name).c_str(), &st) != 0)
            continue;
        return "/dev/" + name;
    }
    return {};
}

int UsbGadget::attach (const Description& d)
{
    std::lock_guard<std::mutex> l (lock);
    if (udc.empty())
        return -1;

    // Every plug-in is a fresh gadget, as a power-cycled controller is: f_hid
    // keeps a report that nobody read, and a write it still counts as pending,
    // across an unbind, so a reused function would hand the next connection a
    // stale report or refuse its first answers.
    if (! build (d))
        return -1;

    const auto boundAt = fileClockNow();
    if (! writeFile (root + "/UDC", udc))
    {
        error = "cannot bind " + udc + ": " + std::strerror (errno);
        return -1;
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (hostNodeTimeoutMs);
    std::string found;
    while ((found = findHostNode (d, boundAt)).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    if (found.empty())
    {
        error = "the host's hidraw node did not appear";
        return -1;
    }

    if (deviceFd >= 0)
        ::close (deviceFd);
    deviceFd = openDeviceSide();
    if (deviceFd < 0)
    {
        error = "cannot open the gadget's /dev/hidg node";
        return -1;
    }
    node = found;
    return ++currentId;
}

void UsbGadget::detach (int id)
{
    std::lock_guard<std::mutex> l (lock);
    if (id != currentId || deviceFd < 0)
        return;
    writeFile (root + "/UDC", "\n");
    ::close (deviceFd);
    deviceFd = -1;
}

int UsbGadget::fd (int id) const
{
    std::lock_guard<std::mutex> l (lock);
    return id == currentId ? deviceFd : -1;
}

std::string UsbGadget::devnode (int id) const
{
    std::lock_guard<std::mutex> l (lock);
    return id == currentId ? node : std::string();
}

bool UsbGadget::sendReport (int id, const unsigned char* report, bool isAnswer)
{
    // f_hid takes one report at a time and holds it until the host polls: a
    // sign of life is dropped when nobody reads, an answer waits for room.
    // The descriptor is looked up and used under the lock that detach closes it
    // under: once closed, its number may belong to another file.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (isAnswer ? 2000 : 0);
    for (;;)
    {
        {
            std::lock_guard<std::mutex> l (lock);
            if (id != currentId || deviceFd < 0)
                return false;
            const auto n = ::write (deviceFd, report, hidproto::reportSize);
            if (n == hidproto::reportSize)
                return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;     // ESHUTDOWN: unplugged
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pollfd p { deviceFd, POLLOUT, 0 };
            ::poll (&p, 1, 5);
        }
        // Room for a detach between two tries.
        std::this_thread::yield();
    }
}
