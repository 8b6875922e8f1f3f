// quelto-modes: prints the mode template of a shape, or a shape model's raw list, as JSON.

#include "shapes/ShapeLib.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace
{

// Turns command-line text into a shape number and a list of doubles, hands them to a fresh
// ShapeLib and writes the result to standard output as one line of JSON. main picks the template
// or the raw path by argument count, and both paths parse everything before they print, so a bad
// argument leaves standard output empty. Bad usage exits with 2, running out of memory with 1.
constexpr const char* usage = "usage: quelto-modes SHAPE A STRETCH WARP BRIGHT POS PICK\n"
                              "       quelto-modes --raw SHAPE A POS PICK\n"
                              "SHAPE is a shape id (string, freeBar, ...) or an index; the rest are numbers.\n";

int usageError()
{
    std::fputs (usage, stderr);
    return 2;
}

std::optional<double> parseNumber (const char* text)
{
    // strtod alone would accept leading blanks and an empty tail silently.
    if (*text == '\0' || std::strchr (" \t\n\v\f\r", *text) != nullptr)
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod (text, &end);
    // strtod stops at the first character it cannot use, so "1.5x" leaves end on the x and is
    // refused. The words inf and nan do parse, and json() deals with what they may lead to.
    if (*end != '\0')
        return std::nullopt;
    return v;
}

std::optional<int32_t> parseShape (const char* text)
{
    for (int i = 0; i < quelto::numShapes; ++i)
        if (std::strcmp (text, quelto::shapeTable[i].id) == 0)
            return i;

    // Ids are tried first, then a plain integer. from_chars skips no blanks and takes no plus
    // sign, and the ptr test refuses leftovers such as "3x".
    int32_t index = 0;
    const char* end = text + std::strlen (text);
    const auto [ptr, ec] = std::from_chars (text, end, index);
    if (ec != std::errc() || ptr != end || ptr == text)
        return std::nullopt;
    return index;
}

bool parseNumbers (char** args, int count, double* out)
{
    for (int i = 0; i < count; ++i)
    {
        const auto x = parseNumber (args[i]);
        if (! x)
            return false;
        out[i] = *x;
    }
    return true;
}

std::string json (double x)
{
    // JSON has no notation for infinity or NaN, so they become null and the output stays
    // parseable.
    if (! std::isfinite (x))
        return "null";
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double. It
    // writes no terminator, so the string is built from the returned end.
    const auto res = std::to_chars (buf, buf + sizeof (buf), x);
    return std::string (buf, res.ptr);
}

void printArray (const double* values, int count)
{
    std::fputc ('[', stdout);
    for (int i = 0; i < count; ++i)
        std::printf ("%s%s", i > 0 ? ", " : "", json (values[i]).c_str());
    std::fputc (']', stdout);
}

int printTemplate (char** args)
{
    const auto shape = parseShape (args[0]);
    if (! shape)
        return usageError();
    double v[6];
    if (! parseNumbers (args + 1, 6, v))
        return usageError();
    // Positional initialisation: the order of the numbers in the usage text must match the field
    // order of TemplateParams.
    const quelto::TemplateParams p { *shape, v[0], v[1], v[2], v[3], v[4], v[5] };
    quelto::ShapeLib lib;
    const quelto::ModeTemplate t = lib.buildTemplate (p);

    std::printf ("{\"count\": %d, \"ratio\": ", t.count);
    printArray (t.ratio, t.count);
    std::fputs (", \"amp\": ", stdout);
    printArray (t.amp, t.count);
    std::fputs ("}\n", stdout);
    return 0;
}

int printRaw (char** args)
{
    const auto shape = parseShape (args[0]);
    if (! shape)
        return usageError();
    double v[3];
    if (! parseNumbers (args + 1, 3, v))
        return usageError();
    quelto::ShapeLib lib;
    const auto raw = lib.gen (*shape, v[0], v[1], v[2]);

    std::fputc ('[', stdout);
    for (size_t i = 0; i < raw.size(); ++i)
        std::printf ("%s[%s, %s, %s]", i > 0 ? ", " : "", json (raw[i].ratio).c_str(), json (raw[i].amp).c_str(),
                     json (raw[i].mult).c_str());
    std::fputs ("]\n", stdout);
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    try
    {
        // The counts include the program name: --raw plus four arguments makes 6, a shape plus six
        // numbers makes 8.
        if (argc == 6 && std::strcmp (argv[1], "--raw") == 0)
            return printRaw (argv + 2);
        if (argc == 8)
            return printTemplate (argv + 1);
        return usageError();
    }
    catch (const std::bad_alloc&)
    {
        // A far out-of-range A (a reciprocal series of 2^31 terms) asks for more than the machine has.
        std::fputs ("quelto-modes: out of memory\n", stderr);
        return 1;
    }
}
