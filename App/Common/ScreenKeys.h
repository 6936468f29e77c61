#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

class AlineButton;

// The window's keyboard: which button has the focus, what Return, Space,
// Escape, Tab and the arrows do, and the rule that a held key presses nothing
// more than its first press did. The buttons hand it their keys.
class ScreenKeys : public juce::KeyListener
{
public:
    // What the keys act on: the screen, its two buttons (the OK/Start one,
    // then the quitting one) and the language list; press clicks a button
    // as the screen's own listener would, handle is the screen's key handler,
    // which the buttons' keys go through.
    ScreenKeys (juce::Component& screen, AlineButton& okButton, AlineButton& quitButton, juce::ComboBox& languages,
                std::function<void (juce::Button*)> press, std::function<bool (const juce::KeyPress&)> handle);

    bool keyPressed (const juce::KeyPress& key, juce::Component*) override  { return handle (key); }
    bool keyStateChanged (bool isKeyDown, juce::Component*) override       { return keyStateChanged (isKeyDown); }

    // The screen's own key handling, whichever of its controls holds the focus.
    bool keyPressed (const juce::KeyPress& key);
    bool keyStateChanged (bool isKeyDown);
    // The screen's controls got or lost the keyboard.
    void focusChanged();

    // Each new screen gives the focus to its right-hand button, at once or as
    // soon as the window has the keyboard.
    void focusDefaultButton();
    // The visible buttons from left to right.
    std::vector<AlineButton*> visibleButtons() const;

private:
    AlineButton* rightHandButton() const;
    void takeDefaultFocus();
    void moveFocus (bool forward);
    void selectLanguageItem (int itemIndex);
    void forgetReleasedKeys();

    juce::Component& screen;
    AlineButton& okButton;
    AlineButton& quitButton;
    juce::ComboBox& languages;
    const std::function<void (juce::Button*)> press;
    const std::function<bool (const juce::KeyPress&)> handle;

    bool defaultFocusPending = false;
    // Return, Space and Escape while they are held since they pressed something,
    // or since before the buttons got the keyboard: their auto-repeat presses nothing.
    juce::Array<int> heldKeys;
};
