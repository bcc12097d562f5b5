// Host settings (folders, addresses and the like): set by the host's command line ("--name=value")
// or by tests, else read from the environment variable FRONTEND_<NAME> (upper case, other
// characters than letters and digits as '_').
#pragma once

// The setting's value, or fallback when it has none. The text stays valid until the setting changes.
const char* PlatformSetting(const char* name, const char* fallback);
// A null value removes the setting.
void PlatformSetSetting(const char* name, const char* value);
// Takes the "--name=value" options out of argv into the settings; returns the new count.
int PlatformTakeSettingOptions(int argc, char** argv);
