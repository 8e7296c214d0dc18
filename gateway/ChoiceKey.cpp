/*
 * Looks a key's text up in a null-ended word list, collecting the words passed over so that a
 * failed search can name them all.
 */
#include "gateway/ChoiceKey.h"

#include <cstring>

int read_choice_key(const TelvorIni& ini, const char* section, const char* key, const char* const* choices,
                    int fallback, std::string* warning) {
  warning->clear();
  // The null default marks a missing key.
  const char* text = ini.GetValue(section, key, nullptr);
  if (text == nullptr) return fallback;
  std::string names;
  for (int i = 0; choices[i] != nullptr; ++i) {
    if (strcmp(text, choices[i]) == 0) return i;
    names += std::string(i == 0 ? "" : ", ") + choices[i];
  }
  *warning = std::string("[") + section + "] " + key + "=" + text + " is not one of " + names + "; " +
             choices[fallback] + " used";
  return fallback;
}
