#pragma once

// The languages and screen texts by name. Their numbers are fixed: a language
// index is the row of every per-language table (codes, text resources, the
// language list's fonts and names, the language box's item id - 1), and a text
// id is the position of an entry in every language's text resource.

enum Language
{
    LANGUAGE_ENGLISH = 0,                // also the fallback
    LANGUAGE_FRENCH = 1,
    LANGUAGE_GERMAN = 2,
    LANGUAGE_SPANISH = 3,
    LANGUAGE_ITALIAN = 4,
    LANGUAGE_DUTCH = 5,
    LANGUAGE_RUSSIAN = 6,
    LANGUAGE_PORTUGUESE = 7,
    LANGUAGE_SIMPLIFIED_CHINESE = 8,
    LANGUAGE_TRADITIONAL_CHINESE = 9,
    LANGUAGE_KOREAN = 10,
    LANGUAGE_JAPANESE = 11
};

// Rows of every per-language table; Japanese is the last language.
constexpr int numLanguages = LANGUAGE_JAPANESE + 1;

// Named by what the English entry says; "%s" is the product name.
enum TextId
{
    TEXT_NONE = 0,                       // "": never shown, keeps the numbering
    TEXT_PRODUCT_ZQD = 1,                // "ZQD": the product name without a valid update file
    TEXT_PRODUCT_ZQD_4400 = 2,           // "ZQD-4400": the product name is TEXT_PRODUCT_ZQD + deviceType
    TEXT_UPDATER_PROGRAM = 3,            // the window title
    TEXT_OK = 4,
    TEXT_START = 5,
    TEXT_CANCEL = 6,
    TEXT_CLOSE = 7,
    TEXT_LANGUAGE_SELECTIONS = 8,        // heading of the language screen
    TEXT_PLEASE_SELECT_LANGUAGE = 9,
    TEXT_UPDATE_FILE_ERROR = 10,         // "There is an error in the update file."
    TEXT_NOT_CONNECTED = 11,             // "Your %s is not connected." (no screen shows it)
    TEXT_UPDATES_FIRMWARE = 12,          // "Updates the version of your %s firmware."
    TEXT_CURRENT_VERSION = 13,           // "Current Version: Ver. %d.%02d"
    TEXT_UPDATE_VERSION = 14,            // "Update Version: Ver. %d.%02d"
    TEXT_UPDATING_FIRMWARE = 15,         // "Updating your %s firmware."
    TEXT_PLEASE_WAIT = 16,               // "Please wait ... until the update process is complete."
    TEXT_UPDATE_COMPLETE = 17,           // "The update of ... the %s firmware is now complete."
    TEXT_ERROR_OCCURRED = 18,            // "An error has occurred."
    TEXT_UPDATE_NOT_POSSIBLE = 19,       // "It was not possible to update the program." (no screen shows it)
    TEXT_NOT_RECOGNIZED = 20,            // "Your %s is not recognized.": heading of the connection steps
    TEXT_STEP_CONNECT_CABLE = 21,        // "1. Connect the USB-A terminal on your %s and \nyour computer ..."
    TEXT_STEP_RESTART = 22,              // "2. Restart this program."
    TEXT_CONNECT_CABLE = 23              // "Connect the USB-A terminal on your %s and your computer \n...": the ready screen's hint
};
