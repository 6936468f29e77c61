// zqd-gallery: writes every screen in every language as a PNG, for review.
#include "MainComponent.h"
#include "ScreenReview.h"
#include "PlatformFonts.h"
#include "TxtLoader.h"
#include "UpdateFileMaker.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: zqd-gallery OUTPUT-FOLDER\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;

    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    out.createDirectory();
    const auto files = juce::File::createTempFile ("gallery");
    files.createDirectory();

    std::vector<updmaker::Section> sections (12);
    sections[0] = { updmaker::patternBytes (100, 1), true };
    updmaker::Options options;
    options.version = "105";

    using Status = UpdaterEngine::UpdaterStatus_t;
    struct Shot { const char* name; Status status; bool validFile; };
    const Shot shots[] = {
        { "1-language", UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE, true },
        { "2-file-error", UpdaterEngine::UPDATER_STATUS_DISCONNECTED, false },
        { "3-not-connected", UpdaterEngine::UPDATER_STATUS_DISCONNECTED, true },
        { "4-ready", UpdaterEngine::UPDATER_STATUS_CONNECTED, true },
        { "5-updating", UpdaterEngine::UPDATER_STATUS_UPDATING, true },
        { "6-complete", UpdaterEngine::UPDATER_STATUS_SUCCEEDED, true },
        { "7-failed", UpdaterEngine::UPDATER_STATUS_FAILED, true },
    };
    const char* languages[] = { "en", "fr", "de", "es", "it", "nl", "ru", "pt", "zh-Hans", "zh-Hant", "ko", "ja" };

    int written = 0;
    for (const auto& shot : shots)
    {
        const auto file = files.getChildFile ("ZQD-4400_UP.upd");
        file.deleteFile();
        if (shot.validFile)
            updmaker::writeFile (file.getFullPathName().toStdString(), updmaker::makeUpdateFile (sections, options));

        MainComponent screen (UpdaterTimeouts(), files);
        for (unsigned int language = 0; language < 12; ++language)
        {
            TxtLoader::getInstance()->setLocale (language);
            ScreenReview::langComboBox (screen)->setSelectedId ((int) language + 1, juce::dontSendNotification);
            if (shot.status != UpdaterEngine::UPDATER_STATUS_SELECT_LANGUAGE)
                ScreenReview::show (screen, shot.status, 123);
            ScreenReview::setProgress (screen, 0.42);
            screen.resized();
            if (shot.status == UpdaterEngine::UPDATER_STATUS_UPDATING)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (80);   // the bar takes its value on its timer

            const auto image = screen.createComponentSnapshot (screen.getLocalBounds(), true, 2.0f);
            const auto png = out.getChildFile (juce::String (languages[language]) + "-" + shot.name + ".png");
            png.deleteFile();
            juce::FileOutputStream stream (png);
            juce::PNGImageFormat format;
            if (stream.openedOk() && format.writeImageToStream (image, stream))
                ++written;
        }
    }
    files.deleteRecursively();
    std::printf ("%d screens written to %s\n", written, out.getFullPathName().toRawUTF8());
    return written == 84 ? 0 : 1;
}
