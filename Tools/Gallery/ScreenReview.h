#pragma once

#include "MainComponent.h"

// What the screen gallery and the screen tests need of the window beyond what
// the program uses: the text as laid out, the controls, and a screen put up as
// if the engine had got there, without a status transition being checked or a
// controller being asked.
struct ScreenReview
{
    using TextBlock = ScreenText::Block;

    // Puts up the screen of a status, showing this controller version on the ready screen.
    static void show (MainComponent& c, UpdaterEngine::UpdaterStatus_t status, int controllerVersion)
    {
        c.engine->controllerVersion = controllerVersion;
        c.engine->status = status;
        c.updateCtrl();
    }

    // Fills the progress bar as if the controller had reported this much.
    static void setProgress (MainComponent& c, double value)
    {
        c.engine->progress = value;
        c.progressShown = value;
    }

    static const std::vector<TextBlock>& textBlocks (const MainComponent& c)   { return c.screenText.blocks(); }
    static const juce::GlyphArrangement& screenText (const MainComponent& c)   { return c.screenText.glyphs(); }
    static juce::ComboBox* langComboBox (const MainComponent& c)              { return c.langComboBox.get(); }
    static juce::ProgressBar* progressBar (const MainComponent& c)            { return c.progressBar.get(); }
    static AlineButton* okButton (const MainComponent& c)                     { return c.okButton.get(); }
    static AlineButton* cancelButton (const MainComponent& c)                 { return c.cancelButton.get(); }
    static bool showsWarningPicture (const MainComponent& c)                  { return c.showsWarningPicture(); }
};
