#ifndef GATEWAY_CHOICEKEY_H
#define GATEWAY_CHOICEKEY_H

#include <string>

#include "gateway/channel/ITransBase.h"

// A key of a Telvor.ini section whose value is one word of a fixed set: choices,
// ended by a null pointer, compared exactly (the reader has already trimmed the
// blanks). A missing key gives the choice at fallback quietly; any other text gives
// it too, and *warning the start's text for it ("[App] trace=loud is not one of
// all, events, errors; all used"). *warning is cleared otherwise. Returns the index
// of the choice used. The start logs that text; telvor --check shows it.
int read_choice_key(const TelvorIni& ini, const char* section, const char* key, const char* const* choices,
                    int fallback, std::string* warning);

#endif
