#include "DeviceInUse.h"

#include <juce_events/juce_events.h>

struct DeviceInUse::HandBack : juce::AsyncUpdater
{
    explicit HandBack (DeviceInUse& o) : owner (o) {}
    void handleAsyncUpdate() override
    {
        // Unless it was dropped meanwhile (udev told of its removal first).
        if (const auto node = owner.m_node; node != nullptr && node->handedBack)
            owner.m_events.gone (node->goneText (node->handBackError));
    }
    DeviceInUse& owner;
};

DeviceInUse::DeviceInUse (unsigned char* buffer, Events events)
    : m_buffer (buffer), m_events (std::move (events)), m_handBack (std::make_unique<HandBack> (*this))
{
}

DeviceInUse::~DeviceInUse()
{
    drop();
    m_handBack.reset();
}

void DeviceInUse::take (std::shared_ptr<HidrawNode> node)
{
    drop();
    {
        std::lock_guard<std::mutex> l (m_lock);
        m_node = std::move (node);
    }
    // A run's worker reads the new node from its next wait on.
    if (m_loan.isLent())
        m_loan.wake();
    else
        watch();
}

bool DeviceInUse::drop()
{
    unwatch();
    std::shared_ptr<HidrawNode> dropped;
    {
        std::lock_guard<std::mutex> l (m_lock);
        dropped.swap (m_node);
    }
    if (dropped == nullptr)
        return false;
    // A send that still holds the node must not go out.
    dropped->gone = true;
    return true;
}

void DeviceInUse::watch()
{
    std::weak_ptr<HidrawNode> weak = m_node;
    std::weak_ptr<bool> alive = m_alive;
    juce::LinuxEventLoop::registerFdCallback (m_node->fd(), [this, weak, alive] (int)
    {
        // A callback copied before its node was dropped or lent, or before
        // this object went, may still run once.
        if (! alive.expired() && m_watched && ! weak.expired() && weak.lock() == m_node)
            onReadable();
    });
    m_watched = true;
}

void DeviceInUse::unwatch()
{
    // Before the descriptor can close: a hung-up descriptor would otherwise
    // be reported on every turn of the loop.
    if (m_watched && m_node != nullptr)
        juce::LinuxEventLoop::unregisterFdCallback (m_node->fd());
    m_watched = false;
}

void DeviceInUse::onReadable()
{
    // The event loop calls this only when its poll reported the descriptor
    // readable, hung up or in error.
    int error = 0;
    const int n = m_node->read (m_buffer, 64, error);
    if (n > 0)
        m_events.report (n);
    else if (n < 0)
        m_events.gone (m_node->goneText (error));
}

std::shared_ptr<HidrawNode> DeviceInUse::current() const
{
    std::lock_guard<std::mutex> l (m_lock);
    return m_node;
}

std::string DeviceInUse::devnode() const
{
    const auto node = current();
    return node != nullptr ? node->info().devnode : std::string();
}

bool DeviceInUse::write (const unsigned char* data, unsigned int length, std::string& why) const
{
    const auto node = current();
    // One that a read found gone is as good as dropped.
    if (node == nullptr || node->gone || node->handedBack)
    {
        why = "the controller is not connected";
        return false;
    }
    return node->write (data, length, why);
}

//==============================================================================
bool DeviceInUse::lend()
{
    if (! m_loan.begin())
        return false;
    unwatch();
    return true;
}

void DeviceInUse::takeBack()
{
    m_loan.end();
    if (m_node != nullptr && ! m_watched)
        watch();
}

std::shared_ptr<HidrawNode> DeviceInUse::lentNode() const
{
    auto node = current();
    return node != nullptr && ! node->gone && ! node->handedBack ? node : nullptr;
}

void DeviceInUse::handBackIfGone (const std::shared_ptr<HidrawNode>& node)
{
    if (node != nullptr && node->handedBack)
        m_handBack->triggerAsyncUpdate();
}

HidLayer::ReportWait DeviceInUse::await (unsigned char* buffer, unsigned int size, unsigned int& length, int timeoutMs)
{
    const auto node = lentNode();
    const auto result = m_loan.await (node.get(), buffer, size, length, timeoutMs);
    handBackIfGone (node);
    return result;
}

bool DeviceInUse::dropUntaken()
{
    const auto node = current();
    // One already dropped has had its removal told.
    if (node == nullptr || node->gone)
        return true;
    if (! node->handedBack)
    {
        m_loan.drain (*node);
        handBackIfGone (node);
    }
    return ! node->handedBack;
}
