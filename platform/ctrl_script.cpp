/*
 * Turns script text into a list of timed controller steps. PlatformCtrlParseScript strips comments
 * and blank lines, then hands each remaining line to parseLine, which splits it into a time,
 * button words and a stick word for the smaller parsers. One step object is reused from line to
 * line, which is how the stick position carries over. The first bad line ends the parse and
 * empties the list.
 */
#include "platform/ctrl.h"

#include <cstdlib>
#include <sstream>

namespace {

struct ButtonName {
    const char* name;
    uint32_t bit;
};

constexpr ButtonName kButtonNames[] = {
    {"cross", PLATFORM_BUTTON_CROSS}, {"circle", PLATFORM_BUTTON_CIRCLE}, {"square", PLATFORM_BUTTON_SQUARE},
    {"triangle", PLATFORM_BUTTON_TRIANGLE}, {"up", PLATFORM_BUTTON_UP}, {"down", PLATFORM_BUTTON_DOWN},
    {"left", PLATFORM_BUTTON_LEFT}, {"right", PLATFORM_BUTTON_RIGHT}, {"l", PLATFORM_BUTTON_L},
    {"r", PLATFORM_BUTTON_R}, {"start", PLATFORM_BUTTON_START}, {"select", PLATFORM_BUTTON_SELECT},
    {"home", PLATFORM_BUTTON_HOME}, {"hold", PLATFORM_BUTTON_HOLD},
};

// Accepts decimal, 0x hexadecimal and, with a leading 0, octal, so "010" is 8. The whole text has
// to be a number.
bool parseNumber(const std::string& text, uint32_t limit, uint32_t* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    // strtoull would accept a minus sign and wrap the value, so it is refused by hand. A number
    // too big for the type comes back as the maximum and fails the limit.
    if (*end != '\0' || text[0] == '-' || parsed > limit)
        return false;
    *value = uint32_t(parsed);
    return true;
}

// Adds to the bits already set; a name from the table is tried before a raw number.
bool parseButton(const std::string& name, uint32_t* bits)
{
    for (const ButtonName& button : kButtonNames) {
        if (name == button.name) {
            *bits |= button.bit;
            return true;
        }
    }
    uint32_t raw = 0;
    if (!parseNumber(name, UINT32_MAX, &raw))
        return false;
    *bits |= raw;
    return true;
}

bool parseButtons(const std::string& word, uint32_t* bits)
{
    // Only a word on its own: "none+cross" fails, because "none" is neither in the table nor a
    // number.
    if (word == "none")
        return true;
    std::stringstream names(word);
    std::string name;
    while (std::getline(names, name, '+'))
        if (!parseButton(name, bits))
            return false;
    // getline yields no empty piece after a final '+', so "cross+" has to be caught here. An empty
    // piece in the middle, as in "cross++r", already fails as a number.
    return !word.empty() && word.back() != '+';
}

bool parseStick(const std::string& word, uint8_t* x, uint8_t* y)
{
    const std::string prefix = "stick=";
    const size_t comma = word.find(',');
    if (word.compare(0, prefix.size(), prefix) != 0 || comma == std::string::npos)
        return false;
    uint32_t parsedX = 0, parsedY = 0;
    // For "stick=10,20" the comma is at 8, giving "10" and "20". Both are parsed before either is
    // stored, and a third value fails because the second number would contain a comma.
    if (!parseNumber(word.substr(prefix.size(), comma - prefix.size()), 255, &parsedX) ||
        !parseNumber(word.substr(comma + 1), 255, &parsedY))
        return false;
    *x = uint8_t(parsedX);
    *y = uint8_t(parsedY);
    return true;
}

// One line's step; the stick carries over from the step before.
bool parseLine(const std::string& line, CtrlScriptStep* step)
{
    std::stringstream words(line);
    std::string time, word;
    if (!(words >> time) || !parseNumber(time, UINT32_MAX, &step->timeMs))
        return false;
    // Buttons do not carry over, so a line with only a stick word releases them all.
    step->buttons = 0;
    bool sawButtons = false;
    bool sawStick = false;
    while (words >> word) {
        if (word.compare(0, 6, "stick=") == 0) {
            if (sawStick || !parseStick(word, &step->stickX, &step->stickY))
                return false;
            sawStick = true;
        } else {
            // Several button words on a line combine: "cross r" gives 0x4200, the same as
            // "cross+r".
            if (!parseButtons(word, &step->buttons))
                return false;
            sawButtons = true;
        }
    }
    // A time with nothing after it is an error.
    return sawButtons || sawStick;
}

} // namespace

bool PlatformCtrlParseScript(const std::string& text, std::vector<CtrlScriptStep>* steps, std::string* error)
{
    steps->clear();
    std::stringstream lines(text);
    std::string line;
    CtrlScriptStep step{0, 0, PLATFORM_STICK_CENTRE, PLATFORM_STICK_CENTRE};
    for (int number = 1; std::getline(lines, line); ++number) {
        // Without a '#', find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        // Counting '\r' as blank lets empty lines with Windows line ends pass.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const uint32_t previousTime = step.timeMs;
        // Equal times are allowed; of two such steps the later one wins on playback.
        if (!parseLine(line, &step) || (!steps->empty() && step.timeMs < previousTime)) {
            // The number counts blank and comment lines as well, so it matches the line in the
            // script; the quoted text has lost its comment.
            if (error)
                *error = "line " + std::to_string(number) + ": " + line;
            steps->clear();
            return false;
        }
        steps->push_back(step);
    }
    return true;
}
