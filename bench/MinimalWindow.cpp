// The baseline of the start-up benchmark: a JUCE window of the same size and
// background, built against the same JUCE library, and nothing else.
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    struct Content : juce::Component
    {
        Content() { setSize (420, 170); }
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (234, 234, 234)); }
    };

    struct Window : juce::ResizableWindow
    {
        Window() : juce::ResizableWindow ("MinimalWindow", true)
        {
            setContentOwned (new Content(), true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }
    };

    struct App : juce::JUCEApplication
    {
        const juce::String getApplicationName() override    { return "MinimalWindow"; }
        const juce::String getApplicationVersion() override { return "1"; }
        void initialise (const juce::String&) override      { window = std::make_unique<Window>(); }
        void shutdown() override                            { window = nullptr; }
        std::unique_ptr<Window> window;
    };
}

START_JUCE_APPLICATION (App)
