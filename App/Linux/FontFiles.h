#pragma once

#include <functional>
#include <string>

// Calls found with every regular file below the font folders fontconfig lists
// (its <dir> entries, the user's included; the usual folders when it has no
// configuration), each file once however links lead to it.
void forEachFontFile (const std::function<void (const std::string&)>& found);
