#pragma once

#include "LanguageTexts.h"

#include <juce_core/juce_core.h>

// The tables that lead from a language or picture index to the resources
// compiled into the program.
struct LangList
{
    juce::String code;
};

struct ResourceEntry
{
    const char* const* pointer;   // address of the resource's pointer variable
    const int* length;            // address of its length constant
};

constexpr int numImages = 1;

extern LangList langList[numLanguages];
extern const ResourceEntry textList[numLanguages];
extern const ResourceEntry imageList[numImages];

extern LangList* plangList;
extern const ResourceEntry* ptextList;
extern const ResourceEntry* pimageList;
