#ifndef GATEWAY_BOUNDEDKEY_H
#define GATEWAY_BOUNDEDKEY_H

#include <string>

#include "gateway/channel/ITransBase.h"

// A number key of a Telvor.ini section, from lo to hi, read as the start reads it:
// decimal, or hexadecimal after 0x (the library's reading). A missing key gives
// fallback quietly; a text that is no number gives fallback and one out of range
// its nearest end. The value used is returned; *warning gets the start's text for
// the last two cases ("[T0] idle=abc is not a number from 1 to 86400; 0 used") and
// is cleared otherwise. The start logs that text; telvor --check shows it.
int read_bounded_key(const TelvorIni& ini, const char* section, const char* key, int lo, int hi, int fallback,
                     std::string* warning);

#endif
