#include "ScreenKeys.h"

#include "AlineButton.h"
#include "DesktopIntegration.h"

#include <algorithm>

namespace
{
    // The keys that press a button.
    const std::vector<int>& buttonKeyCodes()
    {
        static const std::vector<int> codes { juce::KeyPress::returnKey, juce::KeyPress::spaceKey, juce::KeyPress::escapeKey };
        return codes;
    }
}

ScreenKeys::ScreenKeys (juce::Component& s, AlineButton& ok, AlineButton& quit, juce::ComboBox& langs,
                        std::function<void (juce::Button*)> p, std::function<bool (const juce::KeyPress&)> h)
    : screen (s), okButton (ok), quitButton (quit), languages (langs), press (std::move (p)), handle (std::move (h))
{
}

std::vector<AlineButton*> ScreenKeys::visibleButtons() const
{
    std::vector<AlineButton*> buttons;
    for (auto* button : { &quitButton, &okButton })
        if (button->isVisible())
            buttons.push_back (button);
    return buttons;
}

AlineButton* ScreenKeys::rightHandButton() const
{
    const auto buttons = visibleButtons();
    return buttons.empty() ? nullptr : buttons.back();
}

void ScreenKeys::focusDefaultButton()
{
    defaultFocusPending = true;
    takeDefaultFocus();
}

void ScreenKeys::takeDefaultFocus()
{
    if (! defaultFocusPending)
        return;

    auto* button = rightHandButton();
    if (button == nullptr || button->hasKeyboardFocus (false))
    {
        defaultFocusPending = false;
        return;
    }

    // The framework gives a component the focus only while its window has the
    // keyboard; until then the wish waits for the window to get it.
    if (! screen.isShowing() || ! juce::Process::isForegroundProcess())
        return;

    defaultFocusPending = false;
    button->grabKeyboardFocus();
}

void ScreenKeys::focusChanged()
{
    // The buttons have just got the keyboard, from another window or on the
    // first screen with buttons after the transfer's. A key that is down now
    // was pressed before they had it and presses nothing until it is let go;
    // one let go in the meantime was let go where the screen could not see it.
    if (screen.hasKeyboardFocus (true))
    {
        heldKeys.clear();
        for (int code : DesktopIntegration::keysDownNow (buttonKeyCodes()))
            heldKeys.add (code);
    }

    takeDefaultFocus();
}

void ScreenKeys::moveFocus (bool forward)
{
    const auto buttons = visibleButtons();
    if (buttons.empty())
        return;

    const auto n = (int) buttons.size();
    int next = n - 1;
    for (int i = 0; i < n; ++i)
        if (buttons[(size_t) i]->hasKeyboardFocus (false))
            next = (i + (forward ? 1 : n - 1)) % n;

    buttons[(size_t) next]->grabKeyboardFocus();
}

void ScreenKeys::selectLanguageItem (int itemIndex)
{
    const int last = languages.getNumItems() - 1;
    // As a choice with the mouse: the screen follows before the key returns.
    languages.setSelectedItemIndex (juce::jlimit (0, last, itemIndex), juce::sendNotificationSync);
}

void ScreenKeys::forgetReleasedKeys()
{
    // As the X server has them: the framework's own record knows keypad Enter
    // by another key than Return.
    const auto down = DesktopIntegration::keysDownNow (buttonKeyCodes());
    heldKeys.removeIf ([&down] (int code) { return std::find (down.begin(), down.end(), code) == down.end(); });
}

bool ScreenKeys::keyStateChanged (bool isKeyDown)
{
    if (! isKeyDown)
        forgetReleasedKeys();
    return false;
}

bool ScreenKeys::keyPressed (const juce::KeyPress& key)
{
    const int code = key.getKeyCode();
    const auto mods = key.getModifiers();
    const bool withCtrlOrAlt = mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown();

    if (const auto& codes = buttonKeyCodes(); std::find (codes.begin(), codes.end(), code) != codes.end())
    {
        // A held key repeats; a button is pressed only by a new press, so that
        // holding Return on one screen cannot press the next screen's button.
        if (heldKeys.contains (code))
            return true;
        heldKeys.add (code);

        // With Ctrl or Alt these keys press nothing, and they are kept from
        // the button, which would press itself on every repeat; their repeats
        // press nothing either once Ctrl or Alt is let go.
        if (withCtrlOrAlt)
            return true;

        if (code == juce::KeyPress::escapeKey)
        {
            // The button that quits is the left-hand one, or the only one;
            // the transfer's screen has none.
            press (&quitButton);
        }
        else
        {
            // At once, not through the button's queued click: what the click
            // changes on the screen then happens while the window system's
            // events are being read, and none of them is left waiting.
            for (auto* button : visibleButtons())
                if (button->hasKeyboardFocus (false))
                {
                    press (button);
                    break;
                }
        }
        return true;
    }

    // Other shortcuts with Ctrl or Alt belong to the desktop (Alt+F4, Alt+Tab).
    if (withCtrlOrAlt)
        return false;

    if (code == juce::KeyPress::tabKey)
    {
        moveFocus (! mods.isShiftDown());
        return true;
    }

    if (languages.isVisible())
    {
        const int selected = languages.getSelectedItemIndex();
        if (code == juce::KeyPress::upKey)    { selectLanguageItem (selected - 1); return true; }
        if (code == juce::KeyPress::downKey)  { selectLanguageItem (selected + 1); return true; }
        if (code == juce::KeyPress::homeKey)  { selectLanguageItem (0); return true; }
        if (code == juce::KeyPress::endKey)   { selectLanguageItem (languages.getNumItems() - 1); return true; }
    }

    return false;
}
